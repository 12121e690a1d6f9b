// The module entry and its import sequence.
#include "pyrt/asyncio_lock.hpp"
#include "pyrt/function.hpp"
#include "tribute_pay/functions.hpp"
#include "tribute_pay/host/names.hpp"
#include "tribute_pay/webhook/signature.hpp"

#include <initializer_list>

namespace tribute_pay {

using namespace pyrt;

namespace {

// The ten functions, in the order the module defines them.
const FunctionSpec kCurrencySymbol{"_currency_symbol", {"code"}, 1, currency_symbol, nullptr, __FILE__, __LINE__};
// The number after the parameter names is their count, defaults included. The default for amount
// is not part of this record; it is supplied when the function is defined in the module body.
const FunctionSpec kGenerateLink{"generate_tribute_link", {"tg_id", "amount"}, 2, generate_tribute_link, nullptr,
                                 __FILE__, __LINE__};
// A coroutine function leaves the plain entry null and fills the one after it; the plain functions
// do the reverse.
const FunctionSpec kPayTribute{"process_callback_pay_tribute", {"callback_query", "state", "session"}, 3, nullptr,
                               process_callback_pay_tribute, "src/tribute_pay/dialogue/amount_menu.cpp", 1};
const FunctionSpec kAmountSelection{"process_amount_selection_triute", {"callback_query", "state"}, 2, nullptr,
                                    process_amount_selection_triute, "src/tribute_pay/dialogue/preset_amount.cpp", 1};
const FunctionSpec kCustomSelection{"process_custom_amount_selection_tribute", {"callback_query", "state"}, 2,
                                    nullptr, process_custom_amount_selection_tribute,
                                    "src/tribute_pay/dialogue/custom_prompt.cpp", 1};
const FunctionSpec kCustomInput{"handle_custom_amount_input_trubite", {"message", "state", "session"}, 3, nullptr,
                                handle_custom_amount_input_trubite, "src/tribute_pay/dialogue/custom_amount.cpp", 1};
const FunctionSpec kNormalizeSig{"_normalize_sig", {"h"}, 1, normalize_sig, nullptr,
                                 "src/tribute_pay/webhook/signature.cpp", 1};
const FunctionSpec kVerifySignature{"_verify_tribute_signature", {"raw_body", "signature"}, 2,
                                    verify_tribute_signature, nullptr, "src/tribute_pay/webhook/signature.cpp", 1};
const FunctionSpec kMinorScale{"_minor_scale", {"curr"}, 1, minor_scale, nullptr, __FILE__, __LINE__};
const FunctionSpec kWebhook{"tribute_webhook", {"request"}, 1, nullptr, tribute_webhook,
                            "src/tribute_pay/webhook/intake.cpp", 1};

// The module body's view of its own namespace.
class Body {
public:
    Body(PyObject* module, PyObject* globals, PyObject* builtins)
        : module_(module), scope_{globals, builtins} {}

    Ref operator()(const Name& name) const { return scope_(name); }
    // The dictionary takes its own reference to the value, so the one passed in is released when
    // the parameter goes out of scope. An existing binding of the same name is replaced.
    void bind(const char* name, Ref value) const { check(PyDict_SetItemString(scope_.globals, name, value.get())); }
    void bind(const Name& name, Ref value) const { check(PyDict_SetItem(scope_.globals, name.get(), value.get())); }

    // import a, b, c: each module bound under its own name.
    void import(std::initializer_list<const char*> modules) const {
        for (const char* m : modules) {
            Ref name = text(m);
            // Without a list of names, the import returns the top-level package, so a dotted name
            // would bind the wrong object here. The callers pass undotted names. The final 0 asks
            // for an absolute import.
            bind(m, check(PyImport_ImportModuleLevelObject(name.get(), scope_.globals, nullptr, nullptr, 0)));
        }
    }

    // from module import names...: each name bound under the same name, in order.
    void from(const char* module, std::initializer_list<const char*> names) const {
        Ref modname = text(module);
        // A non-empty list of names makes the import return the innermost module:
        // "aiogram.fsm.context" gives context itself, where an empty list would give aiogram.
        Ref fromlist = check(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
        Py_ssize_t i = 0;
        // Filling a tuple slot steals the reference, so ownership is released to it; keeping it as
        // well would free the string twice.
        for (const char* n : names) PyTuple_SET_ITEM(fromlist.get(), i++, text(n).release());
        Ref mod = check(PyImport_ImportModuleLevelObject(modname.get(), scope_.globals, nullptr, fromlist.get(), 0));
        // Names are bound one by one, so when a later one is missing the earlier ones are already
        // in the namespace.
        for (const char* n : names) bind(n, import_from(mod, modname, n));
    }

    // The same for a name the module may lack: its absence is no error, and it is left unbound.
    void from_if_present(const char* module, const char* name) const {
        try {
            from(module, {name});
        } catch (PyError& e) {
            // ModuleNotFoundError is a kind of ImportError, so an absent module is tolerated like
            // an absent name. Other errors raised while importing still stop the module.
            if (!e.matches(PyExc_ImportError)) throw;
        }
    }

    // A function of the module: annotations evaluated now, in parameter order, then "return".
    Ref define(const FunctionSpec& spec, std::initializer_list<Ref> annotations, bool returns, Ref defaults = Ref()) const {
        Ref ann = check(PyDict_New());
        std::size_t i = 0;
        for (const Ref& a : annotations) {
            // With returns set, the last annotation belongs to the result. For
            // _verify_tribute_signature the three values go to raw_body, signature and "return".
            // Without it each value needs a parameter of its own, so the list must not be longer
            // than the parameters.
            const char* key = (returns && i == annotations.size() - 1) ? "return" : spec.params[i];
            check(PyDict_SetItemString(ann.get(), key, a.get()));
            ++i;
        }
        static Name dunder_name{"__name__"};
        return make_function(spec, (*this)(dunder_name), scope_.globals, scope_.builtins, std::move(defaults),
                             std::move(ann));
    }

    PyObject* globals() const { return scope_.globals; }

private:
    // The `from ... import name` step: the attribute, else an already imported submodule.
    static Ref import_from(const Ref& mod, const Ref& modname, const char* n) {
        PyObject* value = PyObject_GetAttrString(mod.get(), n);
        if (value) return Ref::steal(value);
        // Only a missing attribute leads on to the submodule look-up; an error raised by the
        // module's own attribute hook is passed on unchanged.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError::fetch();
        PyErr_Clear();
        Ref full = check(PyUnicode_FromFormat("%U.%s", modname.get(), n));
        // This looks in the already loaded modules under the full name, such as "aiogram.types",
        // and imports nothing. Null may mean either absent or failed, so a pending error is
        // checked before absence is reported.
        PyObject* sub = PyImport_GetModule(full.get());
        if (sub) return Ref::steal(sub);
        check_error();
        Ref path = Ref::steal(PyModule_GetFilenameObject(mod.get()));
        // A module without a file sets an error of its own here. It has to be cleared before the
        // message is built, and the wording then says "unknown location".
        if (path.is_null()) PyErr_Clear();
        Ref msg = path.is_null()
                      ? check(PyUnicode_FromFormat("cannot import name '%s' from '%U' (unknown location)", n, modname.get()))
                      : check(PyUnicode_FromFormat("cannot import name '%s' from '%U' (%S)", n, modname.get(), path.get()));
        // Besides the message, this fills the exception's name and path attributes, which code
        // catching an ImportError may read.
        PyErr_SetImportError(msg.get(), modname.get(), path.is_null() ? nullptr : path.get());
        throw PyError::fetch();
    }

    PyObject* module_;
    Scope scope_;
};

// decimal's default context, made from its documented defaults rather than copied from
// decimal.DefaultContext (which a host may have changed).
Ref money_context() {
    static Name Context{"Context"}, prec{"prec"}, rounding{"rounding"}, ROUND_HALF_EVEN{"ROUND_HALF_EVEN"}, Emin{"Emin"},
        Emax{"Emax"}, capitals{"capitals"}, clamp{"clamp"}, flags{"flags"}, traps{"traps"},
        InvalidOperation{"InvalidOperation"}, DivisionByZero{"DivisionByZero"}, Overflow{"Overflow"};
    Ref decimal = check(PyImport_ImportModule("decimal"));
    // The three trapped signals raise, so an invalid operation, a division by zero or an overflow
    // cannot yield a NaN or an infinity unnoticed. Inexact results are not trapped: a result
    // longer than 28 digits is rounded half to even.
    return call(attr(decimal, Context),
                {kw(prec, 28), kw(rounding, attr(decimal, ROUND_HALF_EVEN)), kw(Emin, -999999), kw(Emax, 999999),
                 kw(capitals, 1), kw(clamp, 0), kw(flags, list({})),
                 kw(traps, list({attr(decimal, InvalidOperation), attr(decimal, DivisionByZero), attr(decimal, Overflow)}))});
}

// Python's a | b on two types, as in str | None. It raises TypeError when neither operand supports
// the operator.
Ref union_of(Obj a, Obj b) { return check(PyNumber_Or(a.get(), b.get())); }

// class TributeBalanceState(StatesGroup): two states, made as a class statement makes a class.
Ref make_state_group(const Body& g) {
    static Name prepare{"__prepare__"}, module_key{"__module__"}, qualname_key{"__qualname__"}, dunder_name{"__name__"};
    static Name StatesGroup{"StatesGroup"};
    Ref base = g(StatesGroup);
    Ref bases = tuple({base});
    // The metaclass is taken from the base itself, so the class is built by whatever builds
    // StatesGroup, not by plain type.
    Ref meta = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(base.get())));
    Ref cls_name = text("TributeBalanceState");
    // The metaclass supplies the namespace and may return a mapping that is not a plain dict, so
    // the entries below are stored through the general item protocol.
    Ref ns = method(meta, prepare, {cls_name, bases});
    // A class statement would set these two entries by itself. Without them the class would not
    // carry the module and qualified name of its definition.
    check(PyObject_SetItem(ns.get(), module_key.get(), g(dunder_name).get()));
    check(PyObject_SetItem(ns.get(), qualname_key.get(), cls_name.get()));
    static Name State{"State"};
    // The states must be in the namespace before the metaclass is called: class creation tells
    // each value its attribute name through __set_name__, and one added afterwards would miss
    // that.
    check(PyObject_SetItem(ns.get(), n::choosing_amount_trubute.get(), call(g(State)).get()));
    check(PyObject_SetItem(ns.get(), n::waiting_for_custom_amount_trubute.get(), call(g(State)).get()));
    return call(meta, {cls_name, bases, ns});
}

void run_module_body(PyObject* module) {
    PyObject* globals = PyModule_GetDict(module);  // borrowed from the module
    Ref builtins_module = check(PyImport_ImportModule("builtins"));
    Body g(module, globals, PyModule_GetDict(builtins_module.get()));

    static Name doc{"__doc__"}, annotations{"__annotations__"};
    g.bind(doc, none());
    Ref module_annotations = check(PyDict_New());
    g.bind(annotations, module_annotations.copy());

    g.import({"asyncio", "hashlib", "hmac", "json", "time"});
    bind_own_digest_modules(g(n::hmac), g(n::hashlib));
    g.from("typing", {"Optional"});
    g.from("decimal", {"Decimal", "ROUND_HALF_UP"});

    g.from("aiogram", {"F", "Router", "types"});
    g.from("aiogram.fsm.context", {"FSMContext"});
    g.from("aiogram.fsm.state", {"State", "StatesGroup"});
    g.from("aiogram.types", {"InlineKeyboardButton", "InlineKeyboardMarkup"});
    g.from("aiogram.utils.keyboard", {"InlineKeyboardBuilder"});
    g.from("aiohttp", {"web"});
    g.from("sqlalchemy", {"select", "and_"});
    g.from("sqlalchemy.ext.asyncio", {"AsyncSession"});
    g.from("datetime", {"datetime", "timedelta"});
    g.from("pytz", {"timezone"});

    g.from("config", {"TRIBUTE_LINK", "TRIBUTE_API_KEY", "TRIBUTE_CURRENCY"});
    g.from("database", {"add_payment", "add_user", "async_session_maker", "check_user_exists", "get_key_count",
                        "get_temporary_data", "update_balance", "Payment"});
    g.from_if_present("database", "claim_tribute_event");  // the bot's optional event ledger
    g.from_if_present("database", "record_tribute_event");  // and its optional record of events
    g.from("handlers.buttons", {"BACK", "PAY_2"});
    g.from("handlers.payments.utils", {"send_payment_success_notification"});
    g.from("handlers.texts", {"DEFAULT_PAYMENT_MESSAGE", "ENTER_SUM", "PAYMENT_OPTIONS"});
    g.from("handlers.utils", {"edit_or_send_message"});
    g.from("logger", {"logger"});

    static Name Router{"Router"}, timezone{"timezone"}, F{"F"}, Optional{"Optional"}, AsyncSession{"AsyncSession"},
        callback_query{"callback_query"}, message_reg{"message"}, Request{"Request"}, StreamResponse{"StreamResponse"},
        str{"str"}, int_{"int"}, router{"router"}, bool_{"bool"}, bytes{"bytes"}, data{"data"}, startswith{"startswith"}, Message{"Message"};

    g.bind(router, call(g(Router)));
    g.bind("MOSCOW_TZ", call(g(timezone), {"Europe/Moscow"}));
    g.bind("TributeBalanceState", make_state_group(g));

    g.bind(kCurrencySymbol.name, g.define(kCurrencySymbol, {g(str), g(str)}, true));
    g.bind(kGenerateLink.name,
           g.define(kGenerateLink, {g(int_), item(g(Optional), g(int_)), g(str)}, true, tuple({Py_None})));

    // Each registration: the decorator first, then the function, then the decorator applied.
    auto callback_data = [&] { return attr(g(F), data); };
    auto types_attr = [&](const Name& cls) { return attr(g(n::types), cls); };
    {
        Ref decorator = method(g(router), callback_query, {compare_obj(callback_data(), text("pay_trubute"), Py_EQ)});
        Ref fn = g.define(kPayTribute, {types_attr(n::CallbackQuery), g(n::FSMContext), g(AsyncSession)}, false);
        g.bind(kPayTribute.name, call(decorator, {fn}));
    }
    {
        Ref decorator = method(g(router), callback_query, {method(callback_data(), startswith, {"trubute_amount|"})});
        Ref fn = g.define(kAmountSelection, {types_attr(n::CallbackQuery), g(n::FSMContext)}, false);
        g.bind(kAmountSelection.name, call(decorator, {fn}));
    }
    {
        Ref decorator = method(g(router), callback_query, {compare_obj(callback_data(), text("enter_custom_amount_trubute"), Py_EQ)});
        Ref fn = g.define(kCustomSelection, {types_attr(n::CallbackQuery), g(n::FSMContext)}, false);
        g.bind(kCustomSelection.name, call(decorator, {fn}));
    }
    {
        Ref decorator = method(g(router), message_reg, {attr(g(n::TributeBalanceState), n::waiting_for_custom_amount_trubute)});
        Ref fn = g.define(kCustomInput,
                          {union_of(types_attr(Message), types_attr(n::CallbackQuery)), g(n::FSMContext), g(AsyncSession)},
                          false, tuple({Py_None, Py_None}));
        g.bind(kCustomInput.name, call(decorator, {fn}));
    }

    g.bind(n::_recent_sigs, check(PyDict_New()));
    check(PyDict_SetItem(module_annotations.get(), n::_recent_sigs.get(),
                         check(Py_GenericAlias(reinterpret_cast<PyObject*>(&PyDict_Type),
                                               tuple({reinterpret_cast<PyObject*>(&PyUnicode_Type),
                                                      reinterpret_cast<PyObject*>(&PyFloat_Type)}).get()))
                             .get()));
    asyncio_lock::recognise(attr(g(n::asyncio), n::Lock));
    g.bind(n::_recent_sigs_lock, call(attr(g(n::asyncio), n::Lock)));
    g.bind(n::_RECENT_TTL, check(PyFloat_FromDouble(60.0)));
    // The deliveries past the replay guard and not yet answered: signature -> None, or the future
    // of the answer once a repeat waits for it.
    g.bind(n::_inflight_sigs, check(PyDict_New()));
    // An event older than this is not credited; the bot's ledger must keep keys at least as long.
    g.bind(n::_EVENT_MAX_AGE, call(g(n::timedelta), {kw(n::days, 7)}));
    // An event dated further ahead than this is not credited: its key could be pruned before
    // its created_at came of age, and the body replayed then.
    g.bind(n::_EVENT_MAX_AHEAD, call(g(n::timedelta), {kw(n::hours, 1)}));
    // One entry per payment being credited right now (see crediting); empty when idle.
    g.bind(n::_payment_locks, check(PyDict_New()));
    // Money is computed in this context, whatever the context of the task running a handler.
    g.bind(n::_MONEY_CONTEXT, money_context());

    Ref str_or_none = union_of(g(str), Py_None);
    g.bind(kNormalizeSig.name, g.define(kNormalizeSig, {str_or_none.copy(), g(str)}, true));
    g.bind(kVerifySignature.name, g.define(kVerifySignature, {g(bytes), str_or_none.copy(), g(bool_)}, true));
    g.bind(kMinorScale.name, g.define(kMinorScale, {g(str), g(int_)}, true));
    g.bind(kWebhook.name, g.define(kWebhook, {attr(g(n::web), Request), attr(g(n::web), StreamResponse)}, true));
}

// The import machinery expects 0 for success and -1 with a Python error set for failure, so no C++
// exception may leave this function.
int exec_module(PyObject* module) {
    return boundary<int>(-1, [&] {
        try {
            // The native function and coroutine types must exist before the body runs, since the
            // body creates its functions from them.
            if (!init_function_type("tribute_pay") || !init_coroutine_types("tribute_pay")) throw PyError::fetch();
            run_module_body(module);
        } catch (PyError& e) {
            // Report the failure from the module's body, as an import of Python source would.
            Ref file = Ref::steal(PyModule_GetFilenameObject(module));
            // The helper calls in this handler can fail and set errors of their own. Each of these
            // is cleared, so that the error being reported is the one that stopped the import.
            if (file.is_null()) PyErr_Clear();
            const char* filename = file.is_null() ? "tribute_pay" : PyUnicode_AsUTF8(file.get());
            // A path that cannot be encoded as UTF-8 gives null, and the module's name stands in
            // for it.
            if (!filename) {
                PyErr_Clear();
                filename = "tribute_pay";
            }
            PyCodeObject* code = PyCode_NewEmpty(filename, "<module>", 1);
            if (code) {
                e.add_traceback(reinterpret_cast<PyObject*>(code), PyModule_GetDict(module));
                Py_DECREF(code);
            } else {
                PyErr_Clear();
            }
            throw;
        }
        return 0;
    });
}

// The exec slot runs after the module object has been created. The entry with slot number 0 ends
// the table and must stay last.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    // The native types are shared by the process, so one interpreter only.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

// The size 0 means no separate per-module storage: what the body creates for the module lives in
// its dictionary. The method table is null because the exec step binds the functions.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tribute_pay", nullptr, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace tribute_pay

// The name after PyInit_ must match the module's name for the import to find it. Only the
// definition is returned, and the body runs later through the exec slot.
extern "C" PyMODINIT_FUNC PyInit_tribute_pay(void) { return PyModuleDef_Init(&tribute_pay::module_def); }

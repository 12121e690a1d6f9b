/* The dialogue handlers' calls into the host, made from C with nothing else around them: the
 * same stand-ins, called through vectorcall with the arguments, texts and keyword-name tuples
 * made once by setup(). What a handler spends above this is its glue. Test-only: the bench
 * builds it with the interpreter's own compiler flags. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

/* Replays, for four dialogue handlers, the sequence of host calls each one makes. Module init
   interns the method names and keyword tuples, setup() fills v[] by name, and only then may menu,
   preset, prompt or typed run, because they pass the slots on without checking them. Each
   awaitable is driven to its end on the spot by await_now(), every result is dropped, and the
   first failure returns NULL with the exception set. These constants index both v[] and
   value_names[], so the two lists must change together and in the same order. */
enum {
    LOGGER, GET_KEY_COUNT, CHECK_USER_EXISTS, ADD_USER, GET_TEMPORARY_DATA, EDIT_OR_SEND, BUILDER, BUTTON, MARKUP,
    CHAT_ID, MESSAGE_ID, UID, USERNAME, FIRST, LAST, LANG, IS_BOT,
    T0, C0, T1, C1, T2, C2, T3, C3, T4, C4, CUSTOM_TEXT, CUSTOM_DATA, BACK, BALANCE, PAY, LINK, PAY_TRUBUTE,
    CHOOSING, WAITING, MENU_STARTED, MENU_NEW_USER, MENU_SHOWN, MENU_TEXT, PRESET_GOT, PRESET_TEXT, PRESET_SENT,
    PROMPT_CHOSE, ENTER_SUM, TYPED_TEXT,
    N_VALUES
};
/* Entry i is the dict key that setup() reads for v[i]: LOGGER is 0, so "logger" fills v[0]. One
   string too few would still compile and leave a null key at the end. */
static const char* const value_names[N_VALUES] = {
    "logger", "get_key_count", "check_user_exists", "add_user", "get_temporary_data", "edit_or_send_message",
    "InlineKeyboardBuilder", "InlineKeyboardButton", "InlineKeyboardMarkup",
    "chat_id", "message_id", "uid", "username", "first_name", "last_name", "language_code", "is_bot",
    "t0", "c0", "t1", "c1", "t2", "c2", "t3", "c3", "t4", "c4", "custom_text", "custom_data", "back", "balance",
    "pay", "link", "pay_trubute", "choosing", "waiting", "menu_started", "menu_new_user", "menu_shown", "menu_text",
    "preset_got", "preset_text", "preset_sent", "prompt_chose", "enter_sum", "typed_text",
};
/* Owned references, null until setup() stores them and kept until a later setup() replaces them.
   The calls below only borrow them. */
static PyObject* v[N_VALUES];

/* Interned method names and the keyword-name tuples of the calls. */
static PyObject *s_info, *s_row, *s_as_markup, *s_delete, *s_answer, *s_update_data, *s_set_state, *s_clear;
/* The names in each tuple stand in the same order as the values laid out at its call site;
   vectorcall pairs them by position alone. */
static PyObject *kw_add_user, *kw_cb_button, *kw_url_button, *kw_answer, *kw_update, *kw_markup, *kw_edit,
    *kw_edit_forced;

/* Returns a new tuple, or NULL with the exception set. Dropping a half-filled tuple is fine, as
   its unset items are null and are skipped. */
static PyObject* kwtuple(const char* const* names, Py_ssize_t n) {
    PyObject* t = PyTuple_New(n);
    if (!t) return NULL;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* s = PyUnicode_InternFromString(names[i]);
        if (!s) {
            Py_DECREF(t);
            return NULL;
        }
        /* Takes over the reference to s, so there is nothing to release here. */
        PyTuple_SET_ITEM(t, i, s);
    }
    return t;
}

/* await x, for an awaitable that finishes at its first step (every stand-in does). Steals x. */
static PyObject* await_now(PyObject* x) {
    /* A null x means the call that should have made it failed. Passing that through lets callers
       nest the call directly inside await_now(). */
    if (!x) return NULL;
    PyObject* it = x;
    /* A coroutine object can be sent to directly; anything else must first give its iterator
       through am_await. */
    if (!PyCoro_CheckExact(x)) {
        unaryfunc am_await = Py_TYPE(x)->tp_as_async ? Py_TYPE(x)->tp_as_async->am_await : NULL;
        if (!am_await) {
            Py_DECREF(x);
            PyErr_SetString(PyExc_TypeError, "not awaitable");
            return NULL;
        }
        it = am_await(x);
        Py_DECREF(x);
        if (!it) return NULL;
    }
    PyObject* result = NULL;
    /* Sending None starts the iterator. A finished one hands back its return value here with no
       StopIteration to unpack, and on an error result stays null with the exception set. */
    PySendResult status = PyIter_Send(it, Py_None, &result);
    Py_DECREF(it);
    if (status == PYGEN_RETURN) return result;
    /* No event loop is here to resume a suspended awaitable, so a yielded value, which is owned,
       is dropped and turned into an error. */
    if (status == PYGEN_NEXT) {
        Py_DECREF(result);
        PyErr_SetString(PyExc_RuntimeError, "a stand-in suspended");
    }
    return NULL;
}

/* Evaluates x once and returns NULL from the enclosing function on failure, so it fits only where
   that function holds no owned reference: nothing is released on the way out. */
#define DONE(x)                              \
    do {                                     \
        PyObject* done_ = (x);               \
        if (!done_) return NULL;             \
        Py_DECREF(done_);                    \
    } while (0)

/* nargs counts the positional arguments without self, and keyword values follow them in args. With
   nargs 0 and kw_answer, total is 2, laid holds self, text and markup, and the count passed on is
   1. laid has room for self and seven values. */
static PyObject* call_method(PyObject* name, PyObject* self, PyObject* const* args, size_t nargs, PyObject* kwnames) {
    PyObject* laid[8];
    laid[0] = self;
    size_t total = nargs + (kwnames ? (size_t)PyTuple_GET_SIZE(kwnames) : 0);
    for (size_t i = 0; i < total; ++i) laid[1 + i] = args[i];
    return PyObject_VectorcallMethod(name, laid, (nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
}

static PyObject* info(PyObject* text) {
    PyObject* args[2] = {v[LOGGER], text};
    /* The count of 2 includes self. The offset flag allows args[0] to be changed during the call,
       which is why the array is a writable local. */
    return PyObject_VectorcallMethod(s_info, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
}

static PyObject* cb_button(PyObject* text, PyObject* data) {
    /* The empty first slot is what the offset flag promises: the callee may use args[-1] for a
       self of its own. Both values go by keyword, so the positional count is 0. */
    PyObject* args[3] = {NULL, text, data};
    return PyObject_Vectorcall(v[BUTTON], args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw_cb_button);
}

static PyObject* url_button(PyObject* text, PyObject* url) {
    PyObject* args[3] = {NULL, text, url};
    return PyObject_Vectorcall(v[BUTTON], args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw_url_button);
}

/* b.row(x[, y]), the buttons taken over; FAILED for a second button that could not be made. */
#define FAILED ((PyObject*)&failed_marker)
/* Only its address matters. It is not a Python object, so its reference count must never be
   touched. */
static char failed_marker;
static PyObject* row(PyObject* b, PyObject* x, PyObject* y) {
    /* A null y means a row of one button, so a failed second button needs the separate marker.
       Either failure has already set the exception, and the button that was made is released here. */
    if (!x || y == FAILED) {
        Py_XDECREF(x);
        if (y != FAILED) Py_XDECREF(y);
        return NULL;
    }
    /* With no second button the count is 2, and the null third slot is not read. */
    PyObject* args[3] = {b, x, y};
    PyObject* r = PyObject_VectorcallMethod(s_row, args, (y ? 3 : 2) | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
    Py_DECREF(x);
    Py_XDECREF(y);
    return r;
}

static PyObject* as_markup(PyObject* b) {
    PyObject* args[1] = {b};
    return PyObject_VectorcallMethod(s_as_markup, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
}

/* Takes over markup, even when the call fails, and passes a null one through as an error already
   set. The other arguments are borrowed. */
static PyObject* edit(PyObject* target, PyObject* text, PyObject* markup, int forced) {
    if (!markup) return NULL;
    /* Py_True is the value for force_text. kw_edit has three names, so without forced the last
       slot is not read. */
    PyObject* args[5] = {NULL, target, text, markup, Py_True};
    PyObject* r = PyObject_Vectorcall(v[EDIT_OR_SEND], args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                      forced ? kw_edit_forced : kw_edit);
    Py_DECREF(markup);
    return await_now(r);
}

static PyObject* floor_menu(PyObject* self, PyObject* const* a, Py_ssize_t n) {
    (void)self;
    if (n != 3) return PyErr_Format(PyExc_TypeError, "menu(message, state, session)");
    PyObject *message = a[0], *state = a[1], *session = a[2];
    DONE(info(v[MENU_STARTED]));
    /* Serves both lookups below, since a callee that borrows the free slot must restore it before
       returning. */
    PyObject* db_args[3] = {NULL, session, v[CHAT_ID]};
    DONE(await_now(PyObject_Vectorcall(v[GET_KEY_COUNT], db_args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL)));
    DONE(await_now(PyObject_Vectorcall(v[CHECK_USER_EXISTS], db_args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL)));
    PyObject* user[8] = {NULL, v[UID], v[USERNAME], v[FIRST], v[LAST], v[LANG], v[IS_BOT], session};
    DONE(await_now(PyObject_Vectorcall(v[ADD_USER], user + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw_add_user)));
    DONE(info(v[MENU_NEW_USER]));
    PyObject* b = PyObject_CallNoArgs(v[BUILDER]);
    if (!b) return NULL;
    /* The buttons of a row made left to right, as the handlers make them. */
    PyObject* x = cb_button(v[T0], v[C0]);
    /* Skipped when the first button failed, so no call is made with an exception pending. y is
       then null and reaches row() as FAILED. */
    PyObject* y = x ? cb_button(v[T1], v[C1]) : NULL;
    PyObject* r = row(b, x, y ? y : FAILED);
    if (r) {
        Py_DECREF(r);
        x = cb_button(v[T2], v[C2]);
        y = x ? cb_button(v[T3], v[C3]) : NULL;
        r = row(b, x, y ? y : FAILED);
    }
    /* Once r is null the remaining steps are skipped, down to the single exit that releases b. The
       rows hold 2, 2, 1, 1 and 1 buttons. */
    if (r) {
        Py_DECREF(r);
        r = row(b, cb_button(v[T4], v[C4]), NULL);
    }
    if (r) {
        Py_DECREF(r);
        r = row(b, cb_button(v[CUSTOM_TEXT], v[CUSTOM_DATA]), NULL);
    }
    if (r) {
        Py_DECREF(r);
        r = row(b, cb_button(v[BACK], v[BALANCE]), NULL);
    }
    if (!r) {
        Py_DECREF(b);
        return NULL;
    }
    Py_DECREF(r);
    PyObject* del_args[1] = {message};
    /* b is still owned here, so the failure is handled by hand instead of with DONE. */
    r = await_now(PyObject_VectorcallMethod(s_delete, del_args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL));
    if (!r) {
        Py_DECREF(b);
        return NULL;
    }
    Py_DECREF(r);
    PyObject* markup = as_markup(b);
    Py_DECREF(b);
    if (!markup) return NULL;
    PyObject* answer_args[2] = {v[MENU_TEXT], markup};
    r = await_now(call_method(s_answer, message, answer_args, 0, kw_answer));
    Py_DECREF(markup);
    if (!r) return NULL;
    Py_DECREF(r);
    PyObject* update_args[2] = {v[MESSAGE_ID], v[CHAT_ID]};
    DONE(await_now(call_method(s_update_data, state, update_args, 0, kw_update)));
    /* The address of the slot serves as an argument array of one element. */
    DONE(await_now(call_method(s_set_state, state, &v[CHOOSING], 1, NULL)));
    DONE(info(v[MENU_SHOWN]));
    Py_RETURN_NONE;
}

/* Builds the keyboard from plain lists instead of the builder. The state argument is counted but
   not read. */
static PyObject* floor_preset(PyObject* self, PyObject* const* a, Py_ssize_t n) {
    (void)self;
    if (n != 2) return PyErr_Format(PyExc_TypeError, "preset(message, state)");
    PyObject* message = a[0];
    DONE(info(v[PRESET_GOT]));
    PyObject* pay = url_button(v[PAY], v[LINK]);
    if (!pay) return NULL;
    PyObject* back = cb_button(v[BACK], v[PAY_TRUBUTE]);
    if (!back) {
        Py_DECREF(pay);
        return NULL;
    }
    PyObject* row1 = PyList_New(1);
    PyObject* row2 = PyList_New(1);
    PyObject* rows = PyList_New(2);
    /* The buttons are not yet in any list, so they are released separately. */
    if (!row1 || !row2 || !rows) {
        Py_XDECREF(row1);
        Py_XDECREF(row2);
        Py_XDECREF(rows);
        Py_DECREF(pay);
        Py_DECREF(back);
        return NULL;
    }
    /* Each of these stores takes over a reference. Afterwards rows alone owns both inner lists and
       both buttons, and dropping it releases them all. */
    PyList_SET_ITEM(row1, 0, pay);
    PyList_SET_ITEM(row2, 0, back);
    PyList_SET_ITEM(rows, 0, row1);
    PyList_SET_ITEM(rows, 1, row2);
    PyObject* markup_args[2] = {NULL, rows};
    PyObject* keyboard = PyObject_Vectorcall(v[MARKUP], markup_args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw_markup);
    Py_DECREF(rows);
    /* A failed keyboard needs no check, as edit() returns NULL for it and DONE leaves. */
    DONE(edit(message, v[PRESET_TEXT], keyboard, 1));
    DONE(info(v[PRESET_SENT]));
    Py_RETURN_NONE;
}

static PyObject* floor_prompt(PyObject* self, PyObject* const* a, Py_ssize_t n) {
    (void)self;
    if (n != 2) return PyErr_Format(PyExc_TypeError, "prompt(message, state)");
    PyObject *message = a[0], *state = a[1];
    DONE(info(v[PROMPT_CHOSE]));
    PyObject* b = PyObject_CallNoArgs(v[BUILDER]);
    if (!b) return NULL;
    PyObject* r = row(b, cb_button(v[BACK], v[PAY_TRUBUTE]), NULL);
    /* If the row failed, markup is null with its exception set, so the shared cleanup runs first
       and edit() then reports the failure. */
    PyObject* markup = r ? as_markup(b) : NULL;
    Py_XDECREF(r);
    Py_DECREF(b);
    DONE(edit(message, v[ENTER_SUM], markup, 1));
    DONE(await_now(call_method(s_set_state, state, &v[WAITING], 1, NULL)));
    Py_RETURN_NONE;
}

/* The fetched data is dropped and the text comes ready-made from setup(). Unlike preset and
   prompt, the edit is not forced, so force_text is left out of the call. */
static PyObject* floor_typed(PyObject* self, PyObject* const* a, Py_ssize_t n) {
    (void)self;
    if (n != 3) return PyErr_Format(PyExc_TypeError, "typed(message, state, session)");
    PyObject *message = a[0], *state = a[1], *session = a[2];
    PyObject* db_args[3] = {NULL, session, v[CHAT_ID]};
    DONE(await_now(PyObject_Vectorcall(v[GET_TEMPORARY_DATA], db_args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL)));
    PyObject* b = PyObject_CallNoArgs(v[BUILDER]);
    if (!b) return NULL;
    PyObject* r = row(b, url_button(v[PAY], v[LINK]), NULL);
    if (r) {
        Py_DECREF(r);
        r = row(b, cb_button(v[BACK], v[PAY_TRUBUTE]), NULL);
    }
    PyObject* markup = r ? as_markup(b) : NULL;
    Py_XDECREF(r);
    Py_DECREF(b);
    DONE(edit(message, v[TYPED_TEXT], markup, 0));
    PyObject* clear_args[1] = {state};
    DONE(await_now(PyObject_VectorcallMethod(s_clear, clear_args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL)));
    Py_RETURN_NONE;
}

/* setup(values): the stand-ins, texts and values the calls use, by name. */
static PyObject* floor_setup(PyObject* self, PyObject* values) {
    (void)self;
    if (!PyDict_Check(values)) return PyErr_Format(PyExc_TypeError, "setup() takes a dict");
    for (int i = 0; i < N_VALUES; ++i) {
        /* Borrowed from the dict, hence the new reference taken before storing. */
        PyObject* x = PyDict_GetItemString(values, value_names[i]);
        if (!x) return PyErr_Format(PyExc_KeyError, "setup() needs %s", value_names[i]);
        /* Stores the new value before dropping the old one, so setup() can be repeated. A missing
           key stops the loop with the earlier slots already replaced. */
        Py_XSETREF(v[i], Py_NewRef(x));
    }
    Py_RETURN_NONE;
}

/* The FASTCALL entries receive an argument array and a count, which each handler checks itself;
   setup gets its one argument directly. */
static PyMethodDef methods[] = {
    {"setup", floor_setup, METH_O, NULL},
    {"menu", (PyCFunction)(void (*)(void))floor_menu, METH_FASTCALL, NULL},
    {"preset", (PyCFunction)(void (*)(void))floor_preset, METH_FASTCALL, NULL},
    {"prompt", (PyCFunction)(void (*)(void))floor_prompt, METH_FASTCALL, NULL},
    {"typed", (PyCFunction)(void (*)(void))floor_typed, METH_FASTCALL, NULL},
    {NULL, NULL, 0, NULL},
};

/* The size of -1 says that the module keeps its state in C globals and does not support
   sub-interpreters. */
static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "dialogue_floor", NULL, -1, methods, NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_dialogue_floor(void) {
    /* Same order as the values in floor_menu's user[], from index 1 on. */
    static const char* const add_user[] = {"tg_id", "username", "first_name", "last_name", "language_code",
                                           "is_bot", "session"};
    static const char* const cb[] = {"text", "callback_data"};
    static const char* const url[] = {"text", "url"};
    static const char* const answer[] = {"text", "reply_markup"};
    static const char* const update[] = {"message_id", "chat_id"};
    static const char* const markup[] = {"inline_keyboard"};
    /* kw_edit takes the first three names and kw_edit_forced all four, so force_text must stay
       last. */
    static const char* const edit[] = {"target_message", "text", "reply_markup", "force_text"};
    /* The chain stops at the first name or tuple that cannot be made, and the import fails with
       that exception. */
    if (!(s_info = PyUnicode_InternFromString("info")) || !(s_row = PyUnicode_InternFromString("row")) ||
        !(s_as_markup = PyUnicode_InternFromString("as_markup")) || !(s_delete = PyUnicode_InternFromString("delete")) ||
        !(s_answer = PyUnicode_InternFromString("answer")) ||
        !(s_update_data = PyUnicode_InternFromString("update_data")) ||
        !(s_set_state = PyUnicode_InternFromString("set_state")) || !(s_clear = PyUnicode_InternFromString("clear")) ||
        !(kw_add_user = kwtuple(add_user, 7)) || !(kw_cb_button = kwtuple(cb, 2)) || !(kw_url_button = kwtuple(url, 2)) ||
        !(kw_answer = kwtuple(answer, 2)) || !(kw_update = kwtuple(update, 2)) || !(kw_markup = kwtuple(markup, 1)) ||
        !(kw_edit = kwtuple(edit, 3)) || !(kw_edit_forced = kwtuple(edit, 4)))
        return NULL;
    return PyModule_Create(&module);
}

# Sourced by scripts/run-bot, scripts/cli and scripts/test: the private virtual environment of
# one interpreter, and whether the module installed in it still matches the checkout.
#
# The stamp in the environment holds a hash of everything the installed module was built from
# (the sources, CMakeLists.txt, pyproject.toml) and of the interpreter; a start whose hash matches
# skips pip and the compiler altogether, which is most of a start's time.

# venv_dir PYTHON FLAVOUR: the environment's folder for this interpreter.
venv_dir() {
  local version
  version=$("$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])') || return 1
  echo ".venv/$2-$version"
}

# build_inputs_hash PYTHON: one line naming the interpreter and the build's inputs. Run from the
# project root.
build_inputs_hash() {
  {
    # A rebuilt or upgraded interpreter of the same minor version needs a fresh build too.
    "$1" -c 'import sys, sysconfig; print(sys.version, sys.executable, sysconfig.get_config_var("SOABI"))'
    stat -L -c '%s %Y' "$(command -v "$1")"
    find src CMakeLists.txt pyproject.toml -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum
  } | sha256sum | cut -d' ' -f1
}

# stamp_file VENV: where the hash of the installed build is kept (first line), with the extras
# installed beside it (second line, comma-separated).
stamp_file() { echo "$1/.tribute-pay-build"; }

# write_stamp VENV HASH EXTRAS
write_stamp() { printf '%s\n%s\n' "$2" "$3" > "$(stamp_file "$1")"; }

# bot_extras: the extras the bot's settings in the environment need: PostgreSQL's driver for a
# postgresql DATABASE_URL, the Redis client for a REDIS_URL.
bot_extras() {
  local extras=bot
  case ${DATABASE_URL:-} in postgresql*) extras+=,postgres ;; esac
  [ -z "${REDIS_URL:-}" ] || extras+=,redis
  echo "$extras"
}

# venv_is_current VENV HASH [EXTRAS]: the environment exists, holds a build of exactly these
# inputs, and has every one of these extras installed (more is fine).
venv_is_current() {
  [ -x "$1/bin/python" ] || return 1
  local stamp have extra
  stamp=$(stamp_file "$1")
  [ "$(head -n 1 "$stamp" 2>/dev/null)" = "$2" ] || return 1
  have=",$(sed -n 2p "$stamp" 2>/dev/null),"
  for extra in ${3//,/ }; do
    # A stamp of one line comes from a build of the bot's extras alone.
    [ "$have" = ",," ] && [ "$extra" = bot ] && continue
    case $have in *",$extra,"*) ;; *) return 1 ;; esac
  done
}

# ensure_bot_venv PYTHON VENV [EXTRAS]: make VENV hold the module and the bot's dependencies
# (and those of EXTRAS, by default what bot_extras names), building only when the checkout, the
# interpreter or the extras needed changed since the last build.
ensure_bot_venv() {
  local python=$1 venv=$2 extras=${3:-$(bot_extras)} hash
  hash=$(build_inputs_hash "$python")
  venv_is_current "$venv" "$hash" "$extras" && return 0
  # Bots started together (several processes, docs/operations.md) build one environment:
  # the first builds, the others wait for it and then find it current.
  mkdir -p "$(dirname "$venv")"
  if command -v flock >/dev/null; then
    (
      flock 9
      if ! venv_is_current "$venv" "$hash" "$extras"; then _build_bot_venv "$python" "$venv" "$extras" "$hash"; fi
    ) 9>"$venv.lock"
  else
    _build_bot_venv "$python" "$venv" "$extras" "$hash"
  fi
}

_build_bot_venv() {
  local python=$1 venv=$2 extras=$3 hash=$4 stamp installed
  stamp=$(stamp_file "$venv")
  installed=$(sed -n 2p "$stamp" 2>/dev/null || true)
  # The environment keeps what was installed before: rebuilding installs it again, so that a
  # start with fewer settings does not make the next one with more reinstall.
  [ -x "$venv/bin/python" ] && [ -n "$installed" ] && extras=$(merge_extras "$installed" "$extras")
  if [ ! -x "$venv/bin/python" ]; then
    echo "First start: creating $venv, installing aiogram, aiohttp, SQLAlchemy and building the" \
         "C++ module (about a minute on two cores, more on a slow network; needs the package index)..." >&2
    "$python" -m venv "$venv" || return 1
    "$venv/bin/python" -m pip install --upgrade pip || return 1
  elif [ "$(head -n 1 "$stamp" 2>/dev/null)" = "$hash" ]; then
    echo "The settings need the extras $extras: installing them into $venv (needs the package index)..." >&2
  elif [ -s "$stamp" ]; then
    echo "The sources or the interpreter changed since the last build: rebuilding the C++ module" \
         "(about 20 s)..." >&2
  else
    echo "No finished build in $venv: installing the bot's dependencies and building the C++ module" \
         "(about a minute, needs the package index)..." >&2
  fi
  "$venv/bin/python" -m pip install ".[$extras]" -C "build-dir=build/plain-{wheel_tag}" || return 1
  write_stamp "$venv" "$hash" "$extras"
}

# merge_extras A B: the comma-separated extras of both, each once, in order.
merge_extras() {
  local out="" extra
  for extra in ${1//,/ } ${2//,/ }; do
    case ",$out," in *",$extra,"*) ;; *) out=${out:+$out,}$extra ;; esac
  done
  echo "$out"
}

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

# stamp_file VENV: where the hash of the installed build is kept.
stamp_file() { echo "$1/.tribute-pay-build"; }

# venv_is_current VENV HASH: the environment exists and holds a build of exactly these inputs.
venv_is_current() {
  [ -x "$1/bin/python" ] && [ "$(cat "$(stamp_file "$1")" 2>/dev/null)" = "$2" ]
}

# ensure_bot_venv PYTHON VENV: make VENV hold the module and the bot's dependencies, building
# only when the checkout or the interpreter changed since the last build.
ensure_bot_venv() {
  local python=$1 venv=$2 hash
  hash=$(build_inputs_hash "$python")
  venv_is_current "$venv" "$hash" && return 0
  if [ ! -x "$venv/bin/python" ]; then
    echo "First start: creating $venv, installing aiogram, aiohttp, SQLAlchemy and building the" \
         "C++ module (about a minute on two cores, more on a slow network; needs the package index)..." >&2
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install --upgrade pip
  elif [ -s "$(stamp_file "$venv")" ]; then
    echo "The sources or the interpreter changed since the last build: rebuilding the C++ module" \
         "(about 20 s)..." >&2
  else
    echo "No finished build in $venv: installing the bot's dependencies and building the C++ module" \
         "(about a minute, needs the package index)..." >&2
  fi
  "$venv/bin/python" -m pip install ".[bot]" -C "build-dir=build/plain-{wheel_tag}"
  echo "$hash" > "$(stamp_file "$venv")"
}

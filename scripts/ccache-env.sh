# Sourced by the build scripts after ROOT is set. The compiler cache lives in
# one machine-wide folder beside the dependency cache, so that a fresh
# checkout compiles almost nothing this machine compiled before:
# $NORVA_CCACHE_DIR, else /var/cache/norva-ccache, else (without the right to
# write there) ~/.cache/norva-ccache. Paths inside the checkout are hashed
# relative to it, so checkouts in other folders share the cache.
CCACHE_DIR=${NORVA_CCACHE_DIR:-/var/cache/norva-ccache}
if ! mkdir -p "$CCACHE_DIR" 2>/dev/null || [ ! -w "$CCACHE_DIR" ]; then
  CCACHE_DIR=${XDG_CACHE_HOME:-$HOME/.cache}/norva-ccache
  mkdir -p "$CCACHE_DIR"
fi
export CCACHE_DIR
export CCACHE_BASEDIR=$ROOT
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${NORVA_CCACHE_SIZE:-12G}
export CCACHE_COMPRESS=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime

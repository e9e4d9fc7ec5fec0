#!/usr/bin/env bash
# Third-party dependencies that Debian does not package for our targets.
#
#   scripts/deps.sh imgui   Dear ImGui sources (compiled by cmake/imgui.cmake)
#   scripts/deps.sh win     static x86_64-w64-mingw32 libraries + header-only libs
#   scripts/deps.sh all     both
#
# The last line on stdout is the finished directory:
#   imgui -> $CACHE/imgui-<version>/src       (pass as -DNORVA_IMGUI_DIR=...)
#   win   -> $CACHE/win64-<key>               (pass as -DNORVA_WIN_DEPS=...;
#                                             holds prefix/{include,lib} and hdr/)
#   all   -> the imgui line, then the win line
# Progress goes to stderr (one line per package); full logs go to $CACHE/logs/.
#
# Sources are Debian source packages (patches applied), fetched through a
# private apt configuration under the cache; the machine's apt sources are not
# touched. Library versions follow bookworm (the installed native -dev package
# when there is one), Dear ImGui follows trixie.
#
# Environment:
#   NORVA_DEPS_CACHE    cache root (default /var/cache/norva-deps)
#   NORVA_DEPS_JOBS     parallel build jobs (default: nproc)
#   NORVA_DEPS_REFRESH  1 = refresh the source index now (default: once a day)
set -euo pipefail

CACHE=${NORVA_DEPS_CACHE:-/var/cache/norva-deps}
JOBS=${NORVA_DEPS_JOBS:-$(nproc)}
SELF=$(readlink -f "${BASH_SOURCE[0]}")
TRIPLE=x86_64-w64-mingw32
WCC=$TRIPLE-gcc-posix
WCXX=$TRIPLE-g++-posix
IMGUI_UPSTREAM=1.90.1
INDEX_MAX_AGE=86400

APTDIR=$CACHE/apt
SRCDIR=$CACHE/sources
LOGDIR=$CACHE/logs
LOG=$LOGDIR/deps.log

# source package | native -dev package whose version we follow | suites whose
# upstream tarball may stand in when the mirror lacks every bookworm source
# (argon2's 20190702 release is API- and output-compatible with 20171227).
# Longest builds first: that is the order they start in.
BOOKWORM='^bookworm(-updates|-security)?$'
WIN_PKGS=(
    "openssl libssl-dev $BOOKWORM"
    "libsodium libsodium-dev $BOOKWORM"
    "libwebp libwebp-dev $BOOKWORM"
    "googletest libgtest-dev $BOOKWORM"
    "libzstd libzstd-dev $BOOKWORM"
    "glfw3 libglfw3-dev $BOOKWORM"
    "fmtlib libfmt-dev $BOOKWORM"
    "argon2 libargon2-dev ^(bookworm(-updates|-security)?|trixie)$"
)
HDR_PKGS=(libasio-dev nlohmann-json3-dev libtomlplusplus-dev)
BASE_TOOLS=(apt dpkg-dev xz-utils debian-archive-keyring)
WIN_TOOLS=(mingw-w64 mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
           gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix
           cmake ninja-build perl make autoconf automake libtool "${HDR_PKGS[@]}")

log() { printf 'deps: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

usage() {
    echo "usage: $0 imgui|win|all" >&2
    exit 2
}

# ---------------------------------------------------------------- helpers --

# Installs the listed Debian packages that are missing (apt-get update first,
# only when something has to be installed).
need_debs() {
    local missing=() p
    for p in "$@"; do
        [[ $(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true) == installed ]] ||
            missing+=("$p")
    done
    ((${#missing[@]})) || return 0
    [[ $(id -u) == 0 ]] || die "missing packages (run as root to install): ${missing[*]}"
    log "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update >>"$LOG" 2>&1 || die "apt-get update failed, see $LOG"
    apt-get install -y --no-install-recommends "${missing[@]}" >>"$LOG" 2>&1 ||
        die "apt-get install failed, see $LOG"
}

APT_OPTS=(
    -o "Dir::Etc::SourceList=$APTDIR/sources.list"
    -o "Dir::Etc::SourceParts=/dev/null"
    -o "Dir::State::Lists=$APTDIR/lists"
    -o "Dir::Cache=$APTDIR/cache"
    -o "APT::Sandbox::User=root"
)
apt_get() { apt-get "${APT_OPTS[@]}" "$@"; }
apt_cache() { apt-cache "${APT_OPTS[@]}" "$@"; }

write_sources_list() {
    local k=/usr/share/keyrings/debian-archive-keyring.gpg
    cat <<EOF
deb-src [signed-by=$k] http://deb.debian.org/debian bookworm main
deb-src [signed-by=$k] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=$k] http://deb.debian.org/debian-security bookworm-security main
deb-src [signed-by=$k] http://deb.debian.org/debian trixie main
EOF
}

# Private source index; refreshed when missing, older than a day, or asked for.
ensure_index() {
    local stamp=$APTDIR/lists/.updated want
    mkdir -p "$APTDIR/lists/partial" "$APTDIR/cache/archives/partial"
    want=$(write_sources_list)
    if [[ ! -f $APTDIR/sources.list || $(<"$APTDIR/sources.list") != "$want" ]]; then
        printf '%s\n' "$want" >"$APTDIR/sources.list"
        rm -f "$stamp"
    fi
    if ! index_fresh; then
        if apt_get update >>"$LOG" 2>&1; then
            touch "$stamp"
            NORVA_DEPS_REFRESH=0 # once per run is enough
            rm -f "$SRCDIR"/*.missing # the new index may have what was missing
        elif [[ -f $stamp ]]; then
            log "warning: source index refresh failed, using the old one (see $LOG)"
        else
            die "could not fetch the source index, see $LOG"
        fi
    fi
}

# Reads versions on stdin, prints them newest first (Debian ordering).
vsort_desc() {
    local -a v=()
    local i j t
    mapfile -t v
    for ((i = 1; i < ${#v[@]}; i++)); do
        t=${v[i]}
        j=$((i - 1))
        while ((j >= 0)) && dpkg --compare-versions "${v[j]}" lt "$t"; do
            v[j + 1]=${v[j]}
            j=$((j - 1))
        done
        v[j + 1]=$t
    done
    ((${#v[@]} == 0)) || printf '%s\n' "${v[@]}"
}

# The index entries of the given source packages, read once (apt-cache is
# slow to start with indexes this size).
MADISON=""
load_versions() {
    MADISON=$(apt_cache madison "$@" 2>/dev/null || true)
}

# Versions of source package $1 in suites matching regex $2, newest first.
src_versions() {
    printf '%s\n' "$MADISON" |
        awk -F'|' -v pkg="$1" -v re="$2" '{
            gsub(/ /, "", $1); gsub(/ /, "", $2)
            n = split($3, a, " "); s = a[2]; sub(/\/.*/, "", s)
            if ($1 == pkg && a[n] == "Sources" && s ~ re) print $2
        }' | sort -u | vsort_desc
}

# Source package $1, version $2: download into $SRCDIR/<pkg>_<ver>/ (once).
# Mode "dsc" is the full Debian source; mode "orig" is the upstream tarball
# alone, used only when the mirror cannot serve the Debian parts.
fetch_src() {
    local pkg=$1 ver=$2 mode=$3 d line uri name hash
    d=$SRCDIR/${pkg}_${ver}.$mode
    [[ -f $d/.ok ]] && return 0
    [[ -f $d.missing ]] && return 1
    rm -rf "$d"
    mkdir -p "$d"
    if [[ $mode == dsc ]]; then
        if (cd "$d" && apt_get source --download-only "$pkg=$ver") >>"$LOG" 2>&1; then
            touch "$d/.ok"
            return 0
        fi
    else
        line=$(apt_get -qq source --print-uris "$pkg=$ver" 2>>"$LOG" |
            grep -E "\.orig\.tar\.[a-z0-9]+' " | head -n1 || true)
        if [[ -n $line ]]; then
            read -r uri name _ hash <<<"$line"
            uri=${uri//\'/}
            if /usr/lib/apt/apt-helper "${APT_OPTS[@]}" download-file "$uri" "$d/$name" "$hash" \
                >>"$LOG" 2>&1; then
                touch "$d/.ok"
                return 0
            fi
        fi
    fi
    rm -rf "$d"
    : >"$d.missing"
    return 1
}

NOTES=() # version substitutions, reported when something gets built

# Picks and fetches a version of source package $1: the full Debian source of
# native package $2's version, else of the newest version in suites $3, else
# (mirror gaps) the upstream tarball of a version in suites $4. $5 = optional
# glob the version must match. Sets PICK_VER and PICK_MODE (dsc|orig).
pick_src() {
    local pkg=$1 native=$2 suites=$3 orig_suites=$4 filter=${5:-} v
    local -a cands=() all=() origs=()
    mapfile -t all < <(src_versions "$pkg" "$suites")
    if [[ -n $native ]]; then
        v=$(dpkg-query -W -f='${db:Status-Status} ${source:Version}' "$native" 2>/dev/null |
            awk '$1 == "installed" { print $2 }' || true)
        # the native version counts only if the index lists it
        if [[ -n $v ]] && printf '%s\n' "${all[@]}" | grep -qxF -- "$v"; then
            cands+=("$v")
        fi
    fi
    # shellcheck disable=SC2053 # $filter is a glob
    for v in "${all[@]}"; do
        [[ -z $filter || $v == $filter ]] && cands+=("$v")
    done
    mapfile -t all < <(src_versions "$pkg" "$orig_suites")
    origs=("${cands[@]}")
    # shellcheck disable=SC2053
    for v in "${all[@]}"; do
        [[ -z $filter || $v == $filter ]] && origs+=("$v")
    done
    ((${#origs[@]})) || die "no version of source package $pkg in the index"
    for v in "${cands[@]}"; do
        if fetch_src "$pkg" "$v" dsc; then
            PICK_VER=$v PICK_MODE=dsc
            [[ $v == "${cands[0]}" ]] || NOTES+=("$pkg ${cands[0]} is not on the mirror, using $v")
            return 0
        fi
    done
    for v in "${origs[@]}"; do
        if fetch_src "$pkg" "$v" orig; then
            PICK_VER=$v PICK_MODE=orig
            NOTES+=("no Debian source of $pkg on the mirror, using the upstream tarball of $v")
            return 0
        fi
    done
    die "could not download any version of $pkg (see $LOG)"
}

# Unpacks a fetched source into $4 (which must not exist), patches applied.
unpack_src() {
    local pkg=$1 ver=$2 mode=$3 dest=$4 d
    d=$SRCDIR/${pkg}_${ver}.$mode
    if [[ $mode == dsc ]]; then
        dpkg-source --no-copy -x "$d"/*.dsc "$dest" >>"$LOG" 2>&1 ||
            die "dpkg-source failed for $pkg $ver, see $LOG"
    else
        mkdir -p "$dest"
        tar -xf "$d"/*.orig.tar.* -C "$dest" --strip-components=1 ||
            die "could not unpack $pkg $ver"
    fi
}

take_lock() {
    exec 9>"$CACHE/.lock"
    if ! flock -n 9; then
        log "waiting for another deps.sh run to finish"
        flock 9
    fi
    # Left-overs of runs that were killed; nobody else is building now.
    rm -rf "$CACHE"/.work-*
}

WORK=""
declare -A RUNNING=() # pid -> package of build jobs still running
cleanup() {
    local p
    for p in "${!RUNNING[@]}"; do
        kill -TERM -- "-$p" 2>/dev/null || true # the job's process group
    done
    wait 2>/dev/null || true
    [[ -z $WORK ]] || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Moves a finished $WORK/out to $1 atomically.
publish() {
    local final=$1
    if ! mv -T "$WORK/out" "$final" 2>/dev/null; then
        [[ -f $final/.complete ]] || die "cannot move the result into $final"
    fi
}

# ------------------------------------------------------------------ imgui --

cmd_imgui() {
    NOTES=()
    need_debs "${BASE_TOOLS[@]}"
    ensure_index
    load_versions imgui
    pick_src imgui "" '^trixie$' '^trixie$' "${IMGUI_UPSTREAM}[+-]*"
    local ver=$PICK_VER mode=$PICK_MODE final f
    final=$CACHE/imgui-$ver
    if [[ ! -f $final/.complete ]]; then
        for f in "${NOTES[@]}"; do log "note: $f"; done
        WORK=$(mktemp -d "$CACHE/.work-imgui.XXXXXX")
        mkdir -p "$WORK/out"
        unpack_src imgui "$ver" "$mode" "$WORK/out/src"
        for f in imgui.cpp imgui.h backends/imgui_impl_glfw.cpp backends/imgui_impl_opengl3.cpp; do
            [[ -f $WORK/out/src/$f ]] || die "imgui $ver: $f missing from the source package"
        done
        echo "imgui $ver ($mode)" >"$WORK/out/.complete"
        rm -rf "$final" # an incomplete dir can only come from an older layout
        publish "$final"
        rm -rf "$WORK"
        WORK=""
        log "fetched imgui $ver"
    fi
    echo "$final/src"
}

# -------------------------------------------------------------------- win --

win_env() {
    # Nothing from the host environment may steer the cross builds.
    unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS CPATH C_INCLUDE_PATH CPLUS_INCLUDE_PATH \
        LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH CMAKE_TOOLCHAIN_FILE \
        CMAKE_GENERATOR CC CXX AR RANLIB
    export PKG_CONFIG_LIBDIR=$PREFIX/lib/pkgconfig
    export SOURCE_DATE_EPOCH=1700000000
}

write_toolchain() {
    cat >"$1" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $WCC)
set(CMAKE_CXX_COMPILER $WCXX)
set(CMAKE_RC_COMPILER $TRIPLE-windres)
set(CMAKE_AR /usr/bin/$TRIPLE-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/$TRIPLE-ranlib CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH /usr/$TRIPLE $PREFIX)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
}

# cmake_build NAME SRC_SUBDIR [cmake args...]
# C++ without interprocedural register allocation: with it, mingw-w64's GCC
# lets a caller count on the registers its own copy of a template
# instantiation leaves alone, while the linker may keep the program's copy of
# that instantiation, compiled otherwise, which clobbers them.
cmake_build() {
    local name=$1 src=$2
    shift 2
    local b=$WORK/build/$name
    cmake -S "$src" -B "$b" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$WORK/toolchain.cmake" \
        -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_C_FLAGS_RELEASE="-O2 -pipe -DNDEBUG" \
        -DCMAKE_CXX_FLAGS_RELEASE="-O2 -pipe -DNDEBUG -fno-ipa-ra" \
        -DCMAKE_INSTALL_PREFIX="$PREFIX" \
        -DCMAKE_INSTALL_LIBDIR=lib \
        -DBUILD_SHARED_LIBS=OFF \
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
        -DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=ON \
        "$@"
    cmake --build "$b" --parallel "$JOBS"
    cmake --install "$b"
}

build_libsodium() {
    local b=$WORK/build/libsodium
    mkdir -p "$b"
    # The Debian source carries no generated configure script.
    [[ -x $1/configure ]] || (cd "$1" && autoreconf -fi)
    # Without intrin.h (MSVC's catch-all intrinsics header, which mingw-w64
    # also has) libsodium takes the same code paths as with GCC on Linux and
    # every file compiles several times faster. A missing declaration must
    # then fail the build rather than leave an undefined symbol behind.
    (cd "$b" && "$1/configure" --host=$TRIPLE --prefix="$PREFIX" \
        --disable-shared --enable-static --disable-ssp \
        ac_cv_header_intrin_h=no \
        CC=$WCC CFLAGS="-O2 -pipe -Werror=implicit-function-declaration")
    make -C "$b" -j"$JOBS"
    make -C "$b" install
    rm -f "$PREFIX"/lib/*.la
}

build_argon2() {
    # Upstream's Makefile targets the build machine (-march=native, uname);
    # the library is six C files, so compile them directly.
    local s=$1 b=$WORK/build/argon2 f
    mkdir -p "$b"
    for f in argon2 core blake2/blake2b thread encoding opt; do
        $WCC -O2 -pipe -Wall -I"$s/include" -I"$s/src" -MMD -MF "$b/${f##*/}.d" \
            -c "$s/src/$f.c" -o "$b/${f##*/}.o" &
    done
    wait
    for f in argon2 core blake2b thread encoding opt; do
        [[ -f $b/$f.o ]] || die "argon2: $f.c did not compile"
    done
    $TRIPLE-ar rcs "$b/libargon2.a" "$b"/*.o
    install -Dm644 "$b/libargon2.a" "$PREFIX/lib/libargon2.a"
    install -Dm644 "$s/include/argon2.h" "$PREFIX/include/argon2.h"
    mkdir -p "$PREFIX/lib/pkgconfig"
    cat >"$PREFIX/lib/pkgconfig/libargon2.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libargon2
Description: Development libraries for libargon2
Version: ${ARGON2_VER}
Libs: -L\${libdir} -largon2
Cflags: -I\${includedir}
EOF
}

build_openssl() {
    local b=$WORK/build/openssl
    # Built-in paths: Configure would put the Windows directory under the
    # install prefix, so they are given to make instead. Config files, engines
    # and provider modules are never loaded from disk (no-autoload-config,
    # no-dso); the directory named is one only administrators can write.
    local ssldir="C:/Program Files/Common Files/SSL"
    local -a dirs=("OPENSSLDIR=$ssldir" "ENGINESDIR=$ssldir/engines-3"
        "MODULESDIR=$ssldir/ossl-modules")
    mkdir -p "$b"
    # A TLS 1.2/1.3 client and the usual primitives; protocols and ciphers
    # nothing here negotiates are left out to keep the build short.
    (cd "$b" && perl "$1/Configure" mingw64 \
        no-shared no-tests no-module no-dso no-dynamic-engine no-autoload-config \
        no-engine no-legacy no-cmp no-cms no-ct no-ts no-srp no-comp \
        no-idea no-seed no-cast no-bf no-mdc2 no-whirlpool no-sm2 no-sm3 no-sm4 \
        --prefix="$PREFIX" --libdir=lib \
        CC=$WCC AR=$TRIPLE-ar RANLIB=$TRIPLE-ranlib RC=$TRIPLE-windres \
        CFLAGS="-O2 -pipe")
    make -C "$b" -j"$JOBS" "${dirs[@]}" build_libs
    make -C "$b" "${dirs[@]}" install_dev
}

build_libzstd() {
    cmake_build libzstd "$1/build/cmake" \
        -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_CONTRIB=OFF \
        -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_MULTITHREAD_SUPPORT=ON
}

build_libwebp() {
    cmake_build libwebp "$1" \
        -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF \
        -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF \
        -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_WEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF \
        -DWEBP_BUILD_LIBWEBPMUX=ON -DWEBP_USE_THREAD=ON
}

build_fmtlib() {
    cmake_build fmtlib "$1" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
}

build_glfw3() {
    cmake_build glfw3 "$1" -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF \
        -DGLFW_BUILD_DOCS=OFF -DGLFW_INSTALL=ON
}

build_googletest() {
    # Win32 threading inside gtest, as its headers pick for consumers too.
    cmake_build googletest "$1" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON \
        -Dgtest_disable_pthreads=ON
}

# libsodium carries a private copy of Argon2 whose functions have the same
# names as libargon2's public ones. A shared libsodium hides them; in static
# archives the linker would take whichever comes first. Rename libsodium's
# copies so the program gets libargon2's and the two never collide.
separate_sodium_argon2() {
    local lib=$PREFIX/lib map=$WORK/sodium-argon2.map
    global_syms() {
        $TRIPLE-nm -g --defined-only "$1" | awk 'NF == 3 && $2 ~ /^[TDBR]$/ { print $3 }' | sort -u
    }
    comm -12 <(global_syms "$lib/libsodium.a") <(global_syms "$lib/libargon2.a") |
        awk '{ print $1, "sodium_priv_" $1 }' >"$map"
    [[ -s $map ]] || return 0
    $TRIPLE-objcopy --redefine-syms="$map" "$lib/libsodium.a"
    [[ -z $(comm -12 <(global_syms "$lib/libsodium.a") <(global_syms "$lib/libargon2.a")) ]] ||
        die "libsodium and libargon2 still define the same symbols"
}

copy_headers() {
    local h=$WORK/out/hdr
    mkdir -p "$h"
    cp -rL /usr/include/asio.hpp /usr/include/asio "$h/"
    cp -rL /usr/include/nlohmann "$h/"
    cp -rL /usr/include/toml++ "$h/"
}

# Fails if any compilation of the cross builds read a host header.
check_no_host_headers() {
    local hits
    hits=$(
        {
            find "$WORK/build" -type f \( -name '*.d' -o -name '*.Po' -o -name '*.Plo' \) \
                -exec cat {} + 2>/dev/null || true
            for d in "$WORK"/build/*/; do
                [[ -f $d/build.ninja ]] && ninja -C "$d" -t deps 2>/dev/null
            done
            cat "$WORK/build/openssl/Makefile" 2>/dev/null || true
        } | grep -E '(^|[[:space:]:=])/usr/(local/)?include(/|$)' | sort -u | head -n5 || true
    )
    [[ -z $hits ]] || die "host headers used by the Windows build: $hits"
}

# Everything the choice of versions and the build depend on, as a short hash;
# while it stays the same the last result stands without asking apt again.
win_inputs() {
    local entry native=()
    for entry in "${WIN_PKGS[@]}"; do native+=("$(awk '{ print $2 }' <<<"$entry")"); done
    {
        sha256sum <"$SELF"
        stat -c %Y "$APTDIR/lists/.updated" 2>/dev/null || true
        dpkg-query -W -f='${Package} ${db:Status-Status} ${Version}\n' \
            "${native[@]}" "${BASE_TOOLS[@]}" "${WIN_TOOLS[@]}" 2>/dev/null || true
    } | sha256sum | cut -c1-16
}

index_fresh() {
    local stamp=$APTDIR/lists/.updated
    [[ -f $stamp && ${NORVA_DEPS_REFRESH:-0} != 1 ]] &&
        (($(date +%s) - $(stat -c %Y "$stamp") <= INDEX_MAX_AGE))
}

cmd_win() {
    NOTES=()
    local last=$CACHE/.win64-last inputs dir
    if index_fresh && [[ -f $last ]]; then
        inputs=$(win_inputs)
        read -r _ dir <"$last" || true
        if [[ $(<"$last") == "$inputs "* && -f $dir/.complete ]]; then
            echo "$dir"
            return 0
        fi
    fi
    need_debs "${BASE_TOOLS[@]}" "${WIN_TOOLS[@]}"
    ensure_index

    local -A ver=() mode=()
    local entry pkg native osuites manifest key final p
    local -a names=()
    for entry in "${WIN_PKGS[@]}"; do names+=("${entry%% *}"); done
    load_versions "${names[@]}"
    for entry in "${WIN_PKGS[@]}"; do
        read -r pkg native osuites <<<"$entry"
        pick_src "$pkg" "$native" "$BOOKWORM" "$osuites"
        ver[$pkg]=$PICK_VER
        mode[$pkg]=$PICK_MODE
    done

    manifest=$(
        for entry in "${WIN_PKGS[@]}"; do
            read -r pkg _ <<<"$entry"
            echo "$pkg ${ver[$pkg]} ${mode[$pkg]}"
        done
        dpkg-query -W -f='${Package} ${Version}\n' "${HDR_PKGS[@]}" \
            gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev \
            binutils-mingw-w64-x86-64 cmake
        echo "$WCXX $($WCXX -dumpfullversion) $($WCXX -dumpmachine)"
        echo "script $(sha256sum <"$SELF" | cut -c1-64)"
    )
    key=$(sha256sum <<<"$manifest" | cut -c1-12)
    final=$CACHE/win64-$key
    if [[ -f $final/.complete ]]; then
        echo "$(win_inputs) $final" >"$last"
        echo "$final"
        return 0
    fi

    for p in "${NOTES[@]}"; do log "note: $p"; done
    WORK=$(mktemp -d "$CACHE/.work-win64-$key.XXXXXX")
    PREFIX=$WORK/out/prefix
    mkdir -p "$PREFIX/include" "$PREFIX/lib" "$WORK/src" "$WORK/build"
    local runlog=$LOGDIR/win64-$key
    rm -rf "$runlog"
    mkdir -p "$runlog"
    win_env
    write_toolchain "$WORK/toolchain.cmake"
    ARGON2_VER=${ver[argon2]}

    # Packages build side by side in two lanes (each with $JOBS jobs), so one
    # package's serial steps (configure scripts, installs) overlap another's
    # compiling.
    # Each job gets a process group of its own (set -m), so that an
    # interrupted run can stop a job with everything it started.
    local -A job_t0=()
    local lanes=2 running=0 failed=""
    finish_one() {
        local done_pid rc name
        if wait -n -p done_pid; then rc=0; else rc=$?; fi
        running=$((running - 1))
        name=${RUNNING[$done_pid]}
        unset "RUNNING[$done_pid]"
        if ((rc == 0)); then
            log "built $name ${ver[$name]} in $((SECONDS - ${job_t0[$done_pid]}))s"
        else
            tail -n 25 "$runlog/$name.log" >&2
            log "building $name failed, full log: $runlog/$name.log"
            failed+=" $name"
        fi
    }
    set -m
    for entry in "${WIN_PKGS[@]}"; do
        read -r pkg _ <<<"$entry"
        ((running < lanes)) || finish_one
        [[ -z $failed ]] || break
        # set -e holds inside the job: it is not tested by an if or ||.
        (
            set -e
            unpack_src "$pkg" "${ver[$pkg]}" "${mode[$pkg]}" "$WORK/src/$pkg"
            "build_$pkg" "$WORK/src/$pkg"
        ) >"$runlog/$pkg.log" 2>&1 &
        RUNNING[$!]=$pkg
        job_t0[$!]=$SECONDS
        running=$((running + 1))
    done
    while ((running > 0)); do finish_one; done
    set +m
    [[ -z $failed ]] || die "failed to build:$failed"
    separate_sodium_argon2
    copy_headers
    check_no_host_headers

    # Text files that name the temporary prefix (pkg-config, CMake exports)
    # must name the final one.
    grep -rlIF -- "$WORK/out" "$WORK/out" 2>/dev/null | while IFS= read -r p; do
        sed -i "s|$WORK/out|$final|g" "$p"
    done
    printf '%s\n' "$manifest" >"$WORK/out/versions.txt"
    printf '%s\n' "$manifest" >"$WORK/out/.complete"
    publish "$final"
    rm -rf "$WORK"
    WORK=""
    echo "$(win_inputs) $final" >"$last"
    echo "$final"
}

# ------------------------------------------------------------------- main --

(($# == 1)) || usage
case $1 in imgui | win | all) ;; *) usage ;; esac

mkdir -p "$CACHE" "$SRCDIR" "$LOGDIR"
take_lock
{
    echo
    echo "=== $(date -u +%FT%TZ) deps.sh $1"
} >>"$LOG"

case $1 in
imgui) cmd_imgui ;;
win) cmd_win ;;
all)
    cmd_imgui
    cmd_win
    ;;
esac

#!/bin/sh
# Builds the container image from the Debian package and prints its name:
#   deploy/container/build.sh build/core_0.1.0-1_amd64.deb   # -> localhost/core:0.1.0
# The tag is the package's upstream version, as deploy/kubernetes names it; IMAGE=NAME:TAG
# picks another. The Debian 12 base is made by mmdebstrap from Debian's archive, with what the
# package needs, so no registry is asked (it is kept as localhost/core-base:bookworm and reused;
# REBASE=1 makes it again); BASE=docker.io/library/debian:12-slim builds on that image instead.
# Needs podman (buildah's `bud` takes the same arguments) and, for the default base, mmdebstrap.
set -eu

[ $# -eq 1 ] && [ -f "$1" ] || {
    echo "usage: $0 path/to/core_VERSION_ARCH.deb" >&2
    exit 2
}
deb=$1
here=$(cd "$(dirname "$0")" && pwd)
version=$(dpkg-deb -f "$deb" Version)
image=${IMAGE:-localhost/core:${version%-*}}

ctx=$(mktemp -d)
trap 'rm -rf "$ctx"' EXIT
cp "$deb" "$ctx/core.deb"
cp "$here/Containerfile" "$ctx/Containerfile"

if [ -z "${BASE:-}" ]; then
    BASE=localhost/core-base:bookworm
    if [ -n "${REBASE:-}" ] || ! podman image exists "$BASE"; then
        # The package's Depends without their versions or alternatives, and tini. Like
        # Debian's slim images it keeps no manuals, docs but copyright, or translations.
        deps=$(dpkg-deb -f "$deb" Depends | sed 's/([^)]*)//g; s/|[^,]*//g; s/[[:space:]]//g')
        mmdebstrap --quiet --variant=minbase --include="$deps,tini" \
            --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/info/*' \
            --dpkgopt='path-exclude=/usr/share/locale/*' \
            --dpkgopt='path-include=/usr/share/locale/locale.alias' \
            --dpkgopt='path-exclude=/usr/share/doc/*' \
            --dpkgopt='path-include=/usr/share/doc/*/copyright' \
            bookworm "$ctx/base.tar"
        podman import --quiet "$ctx/base.tar" "$BASE" >/dev/null
        rm "$ctx/base.tar"
    fi
fi

# HEALTHCHECK exists only in the docker image format; OCI's would drop it.
podman build --format docker --build-arg BASE="$BASE" --tag "$image" "$ctx" >&2
echo "$image"

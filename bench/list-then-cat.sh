#!/bin/sh
# Reads every regular entry of an archive the way a caller must without
# `dump`: `list`, then one `cat` per entry, each data after the other.
# Usage: list-then-cat.sh QUORVANE ARCHIVE
quorvane=$1
archive=$2
tab=$(printf '\t')
"$quorvane" list "$archive" | {
    while IFS=$tab read -r type size key; do
        if [ "$type" = F ]; then
            "$quorvane" cat "$archive" "$key" || exit 1
        fi
    done
}

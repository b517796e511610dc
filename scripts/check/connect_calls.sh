#!/usr/bin/env bash
# Library code hands the runtime a connect text only through frame/connect.*: there the text is
# merged with SQLCONNECT and its data source, which the runtime does not read.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/check/lib.sh
allowed='^frame/connect\.cpp$'
pattern='\bdb_(string_connect|string_disconnect|start_database|stop_database|stop_engine)[[:space:]]*\('
found=$(kx_library_code "$allowed" | xargs -0 -r grep -nHE "$pattern" | grep -vE '^[^:]+:[0-9]+:[[:space:]]*//' || true)
if [ -n "$found" ]; then
    echo "$found"
    echo; echo "connect texts handed to the runtime directly (use frame/connect.h)" >&2
    exit 1
fi
echo "every connect text goes through frame/connect"

#!/usr/bin/env bash
# Prints the first sh block of a README section as it stands: the lines between "```sh" and "```"
# after the heading named.
#   readme_block.sh README.md "### Heading"
awk -v heading="$2" '$0 == heading { section = 1 }
     section && /^```sh$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$1"

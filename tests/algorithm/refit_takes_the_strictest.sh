#!/bin/sh
# pv_accuracy --refit over calibration runs of several seeds fits each and
# takes the strictest fit (the highest raw similarity at score 46), in either
# order of the files: taking another would loosen the shipped scale.
set -eu
accuracy=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# An impostor tail that is exactly log10 FMR = a - 15 raw (20 000 comparisons).
exact_tail() {
    awk -v a="$1" -v n=20000 'BEGIN {
        for (k = 1; k <= n; k++)
            printf "i %.6f\n", (a - log((k - 0.5) / n) / log(10)) / 15
    }' >"$2"
}
exact_tail 4.0 "$dir/loose.txt"
exact_tail 4.3 "$dir/strict.txt"

for order in "loose strict" "strict loose"; do
    set --
    for f in $order; do
        set -- "$@" --refit "$dir/$f.txt"
    done
    out=$("$accuracy" --model 2549 "$@")
    if ! printf '%s\n' "$out" | grep -q "strict.txt: raw at score 46 .*(strictest"; then
        printf 'files %s: the strict fit was not taken\n%s\n' "$order" "$out"
        exit 1
    fi
done

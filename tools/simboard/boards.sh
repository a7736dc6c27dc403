# Bash functions that run simulated boards for a script (the demo, the package test); source it.
#   start_board [simboard options]   starts a board and sets board_dev to its device end
#   stop_boards                      ends every board started
# The script sets simboard (the program) and board_tmp (a directory for the boards' output).
boards=()

start_board() {
    local out=$board_tmp/board${#boards[@]}
    "$simboard" "$@" >"$out.out" 2>"$out.err" &
    boards+=($!)
    # The board prints its device end on its first line.
    for _ in $(seq 100); do
        [ -s "$out.out" ] && break
        sleep 0.05
    done
    board_dev=$(head -n 1 "$out.out")
    if [ -z "$board_dev" ]; then
        echo "simboard did not start" >&2
        cat "$out.err" >&2
        exit 1
    fi
}

stop_boards() {
    local pid
    for pid in "${boards[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    boards=()
}

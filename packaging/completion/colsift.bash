# bash completion for colsift: its options; the copy count and the selectors are the user's.
_colsift()
{
    COMPREPLY=()
    if ((COMP_CWORD == 1)); then
        mapfile -t COMPREPLY < <(compgen -W "--help --version -h" -- "${COMP_WORDS[1]}")
    fi
}
complete -F _colsift colsift

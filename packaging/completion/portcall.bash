# bash completion for portcall, meterd and hwalias, installed under each of the three names.
# Device arguments complete to USB serial nodes under /dev and to the alias names of the alias
# files in /etc/hwalias.d and ~/.hwalias.d.

# The USB serial nodes, one a line.
_portcall_nodes()
{
    local f
    for f in /dev/ttyUSB* /dev/ttyACM* /dev/serial/by-id/*; do
        [[ -e $f ]] && printf '%s\n' "$f"
    done
}

# The alias names of both alias file directories, one a line.
_portcall_aliases()
{
    local f
    for f in /etc/hwalias.d/*.conf ${HOME:+"$HOME"/.hwalias.d/*.conf}; do
        [[ -e $f ]] || continue
        f=${f##*/}
        printf '%s\n' "${f%.conf}"
    done
}

# Sets COMPREPLY to the words of the lines given (one candidate a line) that begin with $1.
_portcall_reply()
{
    local cur=$1 line
    shift
    COMPREPLY=()
    while IFS= read -r line; do
        [[ -n $line && $line == "$cur"* ]] && COMPREPLY+=("$line")
    done < <(printf '%s\n' "$@")
}

# A device argument: nodes and aliases, as /dev/NAME too once a path is being typed.
_portcall_devices()
{
    local cur=$1 aliases
    mapfile -t aliases < <(_portcall_aliases)
    if [[ $cur == /* ]]; then
        _portcall_reply "$cur" "$(_portcall_nodes)" "${aliases[@]/#//dev/}"
    else
        _portcall_reply "$cur" "${aliases[@]}" "$(_portcall_nodes)"
    fi
}

# The options each name takes effect with, as --help lists them (a test holds the lists to
# the program's option table): portcall's, and meterd's, which has its own for publishing
# and none of those that change nothing in logger mode.
_portcall_speeds=(-300 -600 -1200 -2400 -4800 -9600 -19200 -38400 -57600 -115200 -230400)
_portcall_options=("${_portcall_speeds[@]}" -loop -date -iso -utime -utc -preamble -b -f -t
                   --help --version)
_meterd_options=("${_portcall_speeds[@]}" -iso -utc -f -r -t -m -k -c -q -e -j -a --help
                 --version)

# A value joined to its option ($1, such as -f): the completions of the value given (files
# with -f, -k, -c and -e, directories with -q), each behind the option.
_portcall_joined()
{
    local option=$1 cur=$2 what=-f
    [[ $option == -q ]] && what=-d
    mapfile -t COMPREPLY < <(compgen "$what" -- "${cur#"$option"}")
    COMPREPLY=("${COMPREPLY[@]/#/$option}")
}

_portcall()
{
    local cur=${COMP_WORDS[COMP_CWORD]} i program=${COMP_WORDS[0]##*/}
    COMPREPLY=()
    # Options come before the device; every argument after it is a message word.
    for ((i = 1; i < COMP_CWORD; i++)); do
        [[ ${COMP_WORDS[i]} == -* ]] || return
    done
    if [[ $program == meterd ]]; then
        case $cur in
        -f* | -k* | -c* | -q* | -e*)
            _portcall_joined "${cur:0:2}" "$cur"
            return
            ;;
        -m*)
            _portcall_reply "$cur" -mmqtt:// -mmqtts://
            return
            ;;
        -*)
            _portcall_reply "$cur" "${_meterd_options[@]}"
            return
            ;;
        esac
    else
        case $cur in
        -f*)
            _portcall_joined -f "$cur"
            return
            ;;
        -*)
            _portcall_reply "$cur" "${_portcall_options[@]}"
            return
            ;;
        esac
    fi
    _portcall_devices "$cur"
}

_hwalias()
{
    local cur=${COMP_WORDS[COMP_CWORD]} command=${COMP_WORDS[1]} args=0 i
    COMPREPLY=()
    if ((COMP_CWORD == 1)); then
        _portcall_reply "$cur" list show new check --help --version
        return
    fi
    # The position of the current word among the command's arguments that are no options.
    for ((i = 2; i < COMP_CWORD; i++)); do
        [[ ${COMP_WORDS[i]} == -* ]] || ((args++))
    done
    case $command in
    list)
        _portcall_reply "$cur" -a
        ;;
    show)
        ((args == 0)) && _portcall_reply "$cur" "$(_portcall_aliases)"
        ;;
    new)
        if [[ $cur == -* ]]; then
            _portcall_reply "$cur" --home --force
        elif ((args == 1)); then
            # A node name, not one of its links under /dev/serial.
            _portcall_reply "$cur" "$(_portcall_nodes | grep -v '^/dev/serial/')"
        fi
        ;;
    check)
        _portcall_reply "$cur" "$(_portcall_aliases)" "$(compgen -f -- "$cur")"
        ;;
    esac
}

complete -F _portcall portcall meterd
complete -F _hwalias hwalias

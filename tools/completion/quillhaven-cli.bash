# bash completion for quillhaven-cli: commands, their flags, and saved connection names.
_quillhaven_cli_names() {
    # One name per line from the JSON list; names with quotes or backslashes are rare enough
    # to be left to typing.
    quillhaven-cli list --json 2>/dev/null |
        sed -n 's/^    "name": "\(.*\)",\{0,1\}$/\1/p'
}

_quillhaven_cli() {
    local cur prev command i
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    local commands="list show add edit remove confirm reject duplicate test start stop status daemon psql
        tableplus sync-folder export import reconnect-on-startup serve help"
    command=""
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
        -*) ;;
        *) command=${COMP_WORDS[i]}; break ;;
        esac
    done
    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
        return
    fi

    local edit="--name --type --host --ssh-port --user --key --identity --agent --password-stdin
        --remote-sqlite --app --db --local-port --pool-size --statement-timeout --busy-timeout
        --idle-in-transaction-timeout --read-only --read-write --test --force --help"
    case $prev in
    --key | --identity | --file | --tls-cert | --tls-key)
        COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --type)
        COMPREPLY=($(compgen -W "ssh fly" -- "$cur")); return ;;
    --port)
        [[ $command == serve ]] && { COMPREPLY=($(compgen -W "auto" -- "$cur")); return; } ;;
    esac
    if [[ $cur == -* ]]; then
        local flags="--help"
        case $command in
        list | status) flags="--json --help" ;;
        show) flags="--json --help" ;;
        add) flags=$edit ;;
        edit) flags=$edit ;;
        remove) flags="--yes --help" ;;
        start) flags="--foreground --help" ;;
        daemon) flags="--reconnect-on-startup --help" ;;
        psql) flags="--exec --help" ;;
        sync-folder) flags="--off --help" ;;
        export) flags="--file --help" ;;
        serve) flags="--port --listen --read-only --identity --remote-sqlite --tls-cert --tls-key
            --max-message-size --read-timeout --max-clients --shells --busy-timeout
            --idle-in-transaction-timeout --max-row-size --result-memory-limit --help" ;;
        esac
        COMPREPLY=($(compgen -W "$flags" -- "$cur"))
        return
    fi
    case $command in
    show | edit | remove | confirm | reject | duplicate | test | start | stop | psql | tableplus)
        local IFS=$'\n'
        COMPREPLY=($(compgen -W "$(_quillhaven_cli_names)" -- "$cur"))
        COMPREPLY=("${COMPREPLY[@]// /\\ }")
        ;;
    import | sync-folder) COMPREPLY=($(compgen -f -- "$cur")) ;;
    help) COMPREPLY=($(compgen -W "$commands" -- "$cur")) ;;
    daemon) COMPREPLY=($(compgen -W "status stop" -- "$cur")) ;;
    reconnect-on-startup) COMPREPLY=($(compgen -W "on off" -- "$cur")) ;;
    esac
}
complete -F _quillhaven_cli quillhaven-cli

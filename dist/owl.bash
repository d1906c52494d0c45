# Bash completion of the owl program: commands, their flags, and the perch
# ids that `owl list --json` knows for the commands that take an owl id.

_owl_perch_ids() {
  command owl list --json --psyche 2>/dev/null |
    grep -o '"id":"[^"\\]*"' | sed -e 's/^"id":"//' -e 's/"$//'
}

_owl() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD-1]}
  local command="" positional=0 i word
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ -z $command ]]; then
      [[ $word != -* ]] && command=$word
    elif [[ $word != -* && ${COMP_WORDS[i-1]} != --from && ${COMP_WORDS[i-1]} != --address &&
      ${COMP_WORDS[i-1]} != --timeout && ${COMP_WORDS[i-1]} != --session &&
      ${COMP_WORDS[i-1]} != --project && ${COMP_WORDS[i-1]} != --id && ${COMP_WORDS[i-1]} != --pid ]]; then
      positional=$((positional + 1))
    fi
  done

  if [[ -z $command ]]; then
    COMPREPLY=($(compgen -W "send ring list stop doctor listen inbox whoami hook setup mcp --help --version" -- "$cur"))
    return 0
  fi

  local flags=""
  case $command in
    send) flags="--from --json --help" ;;
    list) flags="--online --live --psyche --json --help" ;;
    stop) flags="--all --json --help" ;;
    doctor) flags="--repair --json --help" ;;
    listen) flags="--address --json --help" ;;
    inbox) flags="--take --follow --json --help" ;;
    ring) flags="--from --timeout --json --help" ;;
    whoami) flags="--session --json --help" ;;
    hook) flags="--id --pid --no-wake --help" ;;
    setup) flags="--user --project --mcp --print --remove --help" ;;
    mcp) flags="--id --allow-stop --help" ;;
  esac

  case $prev in
    --from | --id)
      COMPREPLY=($(compgen -W "$(_owl_perch_ids)" -- "$cur"))
      return 0
      ;;
    --address)
      COMPREPLY=($(compgen -W "127.0.0.1:0 [::1]:0" -- "$cur"))
      return 0
      ;;
    --project)
      COMPREPLY=($(compgen -d -- "$cur"))
      return 0
      ;;
    --id)
      COMPREPLY=($(compgen -W "$(_owl_perch_ids)" -- "$cur"))
      return 0
      ;;
    --timeout | --session | --pid)
      return 0
      ;;
  esac

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$flags" -- "$cur"))
    return 0
  fi
  case $command in
    send | ring | stop | inbox)
      if ((positional == 0)); then
        COMPREPLY=($(compgen -W "$(_owl_perch_ids)" -- "$cur"))
      fi
      ;;
    hook)
      if ((positional == 0)); then
        COMPREPLY=($(compgen -W "session-start prompt post-tool stop session-end" -- "$cur"))
      fi
      ;;
    setup)
      if ((positional == 0)); then
        COMPREPLY=($(compgen -W "claude" -- "$cur"))
      fi
      ;;
  esac
  return 0
}

complete -F _owl owl

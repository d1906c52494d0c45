# Bash completion of the owl program. The commands, their flags and the owl
# ids come from `owl __complete`, which reads only the owlery's directory
# names and ready markers: quick on a large owlery, and it changes nothing.

_owl_words() {
  command owl __complete "$@" 2>/dev/null | cut -f1
}

_owl() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD-1]}
  local command="" positional=0 i word
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ -z $command ]]; then
      [[ $word != -* && ${COMP_WORDS[i-1]} != --color ]] && command=$word
    elif [[ $word != -* && ${COMP_WORDS[i-1]} != --from && ${COMP_WORDS[i-1]} != --address &&
      ${COMP_WORDS[i-1]} != --timeout && ${COMP_WORDS[i-1]} != --session &&
      ${COMP_WORDS[i-1]} != --project && ${COMP_WORDS[i-1]} != --id && ${COMP_WORDS[i-1]} != --pid ]]; then
      positional=$((positional + 1))
    fi
  done

  case $prev in
    --from | --id)
      COMPREPLY=($(compgen -W "$(_owl_words ids)" -- "$cur"))
      return 0
      ;;
    --address)
      COMPREPLY=($(compgen -W "127.0.0.1:0 [::1]:0" -- "$cur"))
      return 0
      ;;
    --color)
      COMPREPLY=($(compgen -W "auto always never" -- "$cur"))
      return 0
      ;;
    --project)
      COMPREPLY=($(compgen -d -- "$cur"))
      return 0
      ;;
    --timeout | --session | --pid)
      return 0
      ;;
  esac

  if [[ -z $command ]]; then
    COMPREPLY=($(compgen -W "$(_owl_words commands) --help --version --color" -- "$cur"))
    return 0
  fi
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(_owl_words flags "$command") --color" -- "$cur"))
    return 0
  fi
  case $command in
    send | ring | inbox | listen | log)
      if ((positional == 0)); then
        COMPREPLY=($(compgen -W "$(_owl_words ids)" -- "$cur"))
      fi
      ;;
    stop)
      COMPREPLY=($(compgen -W "$(_owl_words ids)" -- "$cur"))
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
    help)
      if ((positional == 0)); then
        COMPREPLY=($(compgen -W "$(_owl_words commands)" -- "$cur"))
      fi
      ;;
  esac
  return 0
}

complete -F _owl owl

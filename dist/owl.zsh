#compdef owl
# Zsh completion of the owl program. The commands, their flags and the owl
# ids come from `owl __complete`, which reads only the owlery's directory
# names and ready markers: quick on a large owlery, and it changes nothing.

# Turns "WORD<TAB>DESCRIPTION" lines into the "WORD:DESCRIPTION" _describe takes.
_owl_described() {
  local -a lines
  lines=("${(@f)$(command owl __complete "$@" 2>/dev/null)}")
  print -r -l -- "${(@)${(@)lines//:/\\:}//$'\t'/:}"
}

_owl() {
  local -a words_found
  local command="" i positional=0
  for ((i = 2; i < CURRENT; i++)); do
    if [[ -z $command ]]; then
      [[ ${words[i]} != -* && ${words[i-1]} != --color ]] && command=${words[i]}
    elif [[ ${words[i]} != -* && ${words[i-1]} != --from && ${words[i-1]} != --address && ${words[i-1]} != --timeout && ${words[i-1]} != --session ]]; then
      ((positional++))
    fi
  done

  case ${words[CURRENT-1]} in
    --from)
      words_found=("${(@f)$(_owl_described ids)}")
      _describe -t ids 'owl id' words_found
      return
      ;;
    --color)
      compadd auto always never
      return
      ;;
    --address)
      compadd 127.0.0.1:0 '[::1]:0'
      return
      ;;
  esac

  if [[ -z $command ]]; then
    if [[ ${words[CURRENT]} == -* ]]; then
      compadd -- --help --version --color
    else
      words_found=("${(@f)$(_owl_described commands)}")
      _describe -t commands 'owl command' words_found
    fi
    return
  fi
  if [[ ${words[CURRENT]} == -* ]]; then
    words_found=("${(@f)$(_owl_described flags "$command")}")
    _describe -t flags 'flag' words_found
    return
  fi
  case $command in
    send | ring | inbox | listen | log)
      if ((positional == 0)); then
        words_found=("${(@f)$(_owl_described ids)}")
        _describe -t ids 'owl id' words_found
      fi
      ;;
    stop)
      words_found=("${(@f)$(_owl_described ids)}")
      _describe -t ids 'owl id' words_found
      ;;
    help)
      words_found=("${(@f)$(_owl_described commands)}")
      _describe -t commands 'owl command' words_found
      ;;
  esac
}

_owl "$@"

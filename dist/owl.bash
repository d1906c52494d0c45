# Bash completion of the owl program. The words come from
# `owl __complete line`, which works them out from the program's own
# commands and options (so new ones complete with no edit here) and reads
# only the owlery's directory names and ready markers for owl ids: quick on
# a large owlery, and it changes nothing.

_owl() {
  # Bash splits "--color=al" into "--color", "=" and "al": the words are
  # joined again, so the program sees the option and its value as typed.
  local -a words=()
  local i word
  for ((i = 1; i <= COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if ((${#words[@]} > 0)) && [[ ${words[-1]} == --* && ${words[-1]} != *=* && $word == "=" ]]; then
      words[-1]+="="
    elif ((${#words[@]} > 0)) && [[ ${words[-1]} == --*= && ${COMP_WORDS[i-1]} == "=" ]]; then
      words[-1]+=$word
    else
      words+=("$word")
    fi
  done
  local cur=${words[-1]}
  local lines
  lines=$(command owl __complete line -- "${words[@]}" 2>/dev/null | cut -f1)
  if [[ $lines == ":dirs" ]]; then
    COMPREPLY=($(compgen -d -- "$cur"))
    return 0
  fi
  COMPREPLY=($(compgen -W "$lines" -- "$cur"))
  # After "--opt=" the word bash replaces is the value alone.
  if [[ $cur == --*=* && ${COMP_WORDS[COMP_CWORD]} != "$cur" ]]; then
    COMPREPLY=("${COMPREPLY[@]#*=}")
  fi
  return 0
}

complete -F _owl owl

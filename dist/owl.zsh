#compdef owl
# Zsh completion of the owl program. The words come from
# `owl __complete line`, which works them out from the program's own
# commands and options (so new ones complete with no edit here) and reads
# only the owlery's directory names and ready markers for owl ids: quick on
# a large owlery, and it changes nothing.

_owl() {
  local -a lines described
  lines=("${(@f)$(command owl __complete line -- "${(@)words[2,CURRENT]}" 2>/dev/null)}")
  if [[ ${lines[1]} == ":dirs" ]]; then
    _files -/
    return
  fi
  # "WORD<TAB>DESCRIPTION" becomes the "WORD:DESCRIPTION" _describe takes.
  local line
  for line in "${lines[@]}"; do
    [[ -n $line ]] && described+=("${${line%%$'\t'*}//:/\\:}:${line#*$'\t'}")
  done
  _describe -t words 'owl' described
}

_owl "$@"

# Fish completion of the owl program. The words come from
# `owl __complete line`, which works them out from the program's own
# commands and options (so new ones complete with no edit here) and reads
# only the owlery's directory names and ready markers for owl ids: quick on
# a large owlery, and it changes nothing.

function __owl_complete
    set -l words (commandline -opc)
    set -e words[1]
    # The word being completed, also when it is empty.
    set -l current (commandline -ct)
    set -a words "$current"
    set -l lines (owl __complete line -- $words 2>/dev/null)
    if test "$lines" = ":dirs"
        __fish_complete_directories "$current"
        return
    end
    printf '%s\n' $lines
end

complete -c owl -f -a '(__owl_complete)'

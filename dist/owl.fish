# Fish completion of the owl program. The commands, their flags and the owl
# ids come from `owl __complete`, which reads only the owlery's directory
# names and ready markers: quick on a large owlery, and it changes nothing.

# The command word typed so far, or nothing.
function __owl_command
    set -l words (commandline -opc)
    set -e words[1]
    set -l skip 0
    for word in $words
        if test $skip = 1
            set skip 0
            continue
        end
        if test "$word" = --color
            set skip 1
            continue
        end
        if not string match -q -- '-*' $word
            echo $word
            return 0
        end
    end
    return 1
end

function __owl_needs_command
    not __owl_command >/dev/null
end

function __owl_command_is
    contains -- (__owl_command) $argv
end

function __owl_flags
    set -l command (__owl_command)
    owl __complete flags $command 2>/dev/null
end

complete -c owl -f
complete -c owl -n __owl_needs_command -a '(owl __complete commands 2>/dev/null)'
complete -c owl -n __owl_needs_command -s V -l version -d "Print the program's version and exit"
complete -c owl -l color -x -a 'auto always never' -d 'When to colour the output'
complete -c owl -n 'not __owl_needs_command' -a '(__owl_flags)'
complete -c owl -n '__owl_command_is send ring inbox listen stop log' -a '(owl __complete ids 2>/dev/null)'
complete -c owl -n '__owl_command_is send ring' -l from -x -a '(owl __complete ids 2>/dev/null)'
complete -c owl -n '__owl_command_is help' -a '(owl __complete commands 2>/dev/null)'

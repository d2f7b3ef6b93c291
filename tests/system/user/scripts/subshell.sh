# Substitution, subshells, pipelines, traps and eval.
echo "$(echo "$(echo nested)")"
x=$(printf_free() { echo func-out; }; printf_free); echo "$x"
lines=$(echo one; echo two; echo; echo)
echo "[$lines]"
echo start | cat | cat
false | true; echo "pipe status $?"
true | false; echo "pipe status $?"
( exit 7 ); echo "exit status $?"
( set -e; false; echo not-reached ); echo "set -e status $?"
( set -e; false || true; echo survived ) 
( trap 'echo trapped exit' EXIT; echo body )
( trap 'echo trapped exit' EXIT; /bin/echo program last )
trap 'echo got usr1' USR1; kill -USR1 $$; echo after-signal; trap - USR1
cmd='echo evaluated $((2+2))'; eval "$cmd"
eval 'y=5'; echo "y=$y"
v=outer; ( v=inner; echo $v ); echo $v
echo $(( $(echo 3) + 4 ))
count=0; for f in a b c; do count=$((count + 1)); done | cat; echo "count $count"
type cd true
( set -u; echo ${undefined_variable} ) 2>/dev/null; echo "set -u status $?"
# A job that ended while others started keeps its status for wait.
(exit 3) & first=$!; sleep 1; true & wait $first; echo "waited $?"
# The working directory is in PWD from the start, and in the environment.
case $PWD in /*) echo "PWD set";; esac; env | grep -c "^PWD=/"
# A trap waits for the foreground command that the signal came during, even one that waits itself.
trap 'echo trapped; wait' USR1
(sleep 1; kill -USR1 $$) &
sleep 2; echo "foreground $?"
sh -c 'trap "echo at the end" USR1; (sleep 1; kill -USR1 $$) & sleep 2'
# A trapped signal ends the wait built-in at once, and the trap runs before the next command.
trap 'echo got usr1' USR1
(sleep 1; kill -USR1 $$) & sleep 3 & long=$!
wait; echo "wait $(kill -l $?)"
wait $long; echo "waited $?"
trap - USR1
# The end of the job waited for ends the wait as usual, though its SIGCHLD is trapped.
trap 'echo child' CHLD
sleep 1 & wait $!; echo "wait $?"
trap - CHLD

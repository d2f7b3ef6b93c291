# Conditions, loops, case and functions.
for n in 1 2 3 4 5 6; do
    if [ $n -eq 2 ]; then continue
    elif [ $n -eq 5 ]; then break
    else echo "n=$n"
    fi
done
i=0
until [ $i -ge 3 ]; do i=$((i + 1)); echo "until $i"; done
for outer in a b c; do
    for inner in 1 2 3; do
        [ $inner = 2 ] && continue 2
        [ $outer = c ] && break 2
        echo "$outer$inner"
    done
done
classify() {
    case $1 in
        [0-9]*) echo "$1 number" ;;
        *.txt|*.md) echo "$1 text" ;;
        ?) echo "$1 single" ;;
        "quoted*") echo "$1 literal" ;;
        *) echo "$1 other" ;;
    esac
}
for word in 42 notes.txt README.md x 'quoted*' quotedx elephant; do classify "$word"; done
fact() { if [ $1 -le 1 ]; then echo 1; else echo $(( $1 * $(fact $(( $1 - 1 ))) )); fi; }
echo "fact $(fact 6)"
early() { echo before; return 4; echo after; }
early; echo "status $?"
args() { echo "$# $1"; }
args x y z; echo "outer $# $1"
while false; do echo never; done; echo "while status $?"
if false; then :; fi; echo "if status $?"
true && false || echo "or ran"
! false && echo negated
x=1; { x=2; }; echo "group $x"; (x=3); echo "subshell $x"
case nothing in something) echo no ;; esac; echo "case status $?"

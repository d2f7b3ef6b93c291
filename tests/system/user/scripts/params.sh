# Parameters and their expansions, and arithmetic.
name=value
echo ${name} ${#name} ${name%ue} ${name%%*l*} ${name#v} ${name##*a} ${name:+set} ${missing:-fallback} ${missing-dash}
null=
echo "[${null:-colon}] [${null-plain}] [${null:+x}] [${null+y}]"
echo ${assigned:=now} $assigned
( : ${unset_one:?was not set} ) 2>/dev/null; echo "question $?"
path=/usr/local/lib/file.tar.gz
echo ${path%.*} ${path%%.*} ${path#*/} ${path##*/}
set -- a b c d e f g h i j k
echo $# $1 ${10} ${11} "[${12}]" "[${2147483648}]" "[${3000000000}]" "[${99999999999}]"
shift 3; echo $# $1 "$*"
echo $((1 + 2 * 3)) $(( (1 + 2) * 3 )) $((10 / 3)) $((10 % 3)) $((-5 + 2)) $((1 < 2)) $((3 == 4 || 1))
i=5; echo $((i * i)) $(( i > 3 && i < 10 ))
echo $((0x10 + 010))
x=3; echo "${x}${x}" "$x$x"
# The side that && or || leaves out is not evaluated, so it cannot fail.
d=0; echo $((d != 0 && 10 / d)) $((d == 0 || 10 % d)) $((1 && 0)) $((0 || 2)) $((0 && (nosuch || 1 / 0)))
# unset refuses what is not a name (dash then leaves the subshell; both report a failure).
gone=1; kept=1
(unset 1a) 2>/dev/null || echo "unset 1a refused"
(unset "") 2>/dev/null || echo "unset of nothing refused"
(unset a-b) 2>/dev/null || echo "unset a-b refused"
unset gone; echo "[${gone-unset}] [$kept]"
# Assignments and ?:; the side that ?: leaves out is not evaluated.
n=1; echo $((n += 4)) $((n -= 1)) $((n *= 3)) $((n /= 5)) $((n %= 2)) $n
b=1; echo $((b <<= 4)) $((b >>= 2)) $((b |= 3)) $((b &= 6)) $((b ^= 5)) $b
echo $((p = q = 7)) $p $q $((p == 7 ? 10 : 20)) $((0 ? 1 : 2 ? 3 : 4)) $((1 ? 0 ? 5 : 6 : 7))
z=0; echo $((z ? 10 / z : -1)) $((z ? (w = 1) : (v = 2))) "[${w-unset}]" $v $((z || (u = 5))) $u
echo $((c = 2 + 3 * 4)) $((c == 14)) $(( (c += 1) * 2 )) $c $((c<=15)) $((c>=16)) $((c!=1))
echo $((9223372036854775807 + 1)) $((-9223372036854775807 - 1)) $((3 * 4611686018427387904))
i=0; while [ $((i += 1)) -lt 4 ]; do printf '%s ' $i; done; echo $i
# $@ and $* are set even when there are no parameters; ${#-x} is $# with an operator.
set --; echo "[${*+x}] [${@+x}] [${*-y}] [${*:-y}] [${@:+x}] [${#-x}] [${##}] [${#?}] [${#:-x}] [${#%0}]"
set -- a 'b c'; printf '<%s>' "${@-y}" ${*-y} "${*:+x}" "${#*}" "${@:?}" "${*=z}"; echo
# $PPID is the shell's parent, a subshell's too.
sh -c 'echo $PPID' > ppid; [ "$(cat ppid)" = $$ ] && echo "PPID of a child shell is this one"
(echo $PPID) > ppid; [ "$(cat ppid)" = "$PPID" ] && [ -n "$PPID" ] && echo "PPID kept in a subshell"
# The pattern of a removal may assign the variable, or expand a special parameter, before the value is cut.
x=hello; echo ${x%$((x=1))} $x; y=; echo "[${y#${y:=abc}}]" $y; false; echo ${?%$$}

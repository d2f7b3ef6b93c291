# Quotes, backslashes and field splitting.
a='one  two'
echo $a "$a" '$a' \$a "\$a \" \\ \x" 'it''s'
echo "tab	inside" x\ y "a"'b'c
set -- "first arg" second "" last
echo "count $#"
for arg in "$@"; do echo "[$arg]"; done
for arg in $@; do echo "<$arg>"; done
for arg in "$*"; do echo "{$arg}"; done
IFS=:
list="a:b::c:"
for part in $list; do echo "part [$part]"; done
echo "$*"
IFS=' 	
'
empty=
set -- $empty "$empty" $empty
echo "after empties $#"
set --
for arg in "$@"; do echo never; done
echo "none $#"
echo "$(echo "inner \"quoted\"")" `echo back`
echo \
continued line
# A closing brace or parenthesis inside quotes or a substitution does not end the outer one.
echo ${unset_x-"a}b"} "${unset_x-"c}d"}" $(echo ")") "$(echo "(" ")")" ${unset_x:-`echo }`} $(echo "$(echo ")")")
# NUL bytes in a script or in a command's output are dropped, and the rest is kept.
printf 'echo a\0b; echo rest\n' > nul.sh; sh nul.sh; sh < nul.sh; . ./nul.sh
echo "[$(printf 'x\0y\n\n')]"

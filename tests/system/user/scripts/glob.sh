# Globbing: sorted matches, dot files, brackets, and patterns that match nothing.
mkdir sub
: > banana; : > apple; : > cherry; : > .hidden; : > sub/inner; : > 'a b'
echo *
echo .*
echo [ab]*
echo [!ab]*
echo ?pple
echo s*/*
echo nothing*here
echo "*" '*' \*
pattern='c*'; echo $pattern "$pattern"
for f in *a*; do echo "has a: $f"; done
set -- b*; echo "$# $1"
echo [[:upper:]]* [[:lower:]]????

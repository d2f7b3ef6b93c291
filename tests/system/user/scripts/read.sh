# read: fields by IFS, backslashes, and the last name taking the rest.
read a b c <<EOT
one two three four
EOT
echo "[$a] [$b] [$c]"
IFS=: read x y <<EOT
left:right:more
EOT
echo "[$x] [$y]"
read -r raw <<'EOT'
back\slash
EOT
echo "$raw"
read cooked <<'EOT'
back\slash joined\
continued
EOT
echo "$cooked"
read only <<EOT
EOT
echo "empty status $? [$only]"
printf_line() { echo "a b"; }
printf_line | { read p q; echo "$q $p"; }

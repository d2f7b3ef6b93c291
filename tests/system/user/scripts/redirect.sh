# Redirections and here-documents.
echo first > file
echo second >> file
cat < file
echo to-error 2>&1 >/dev/null
{ echo out; echo err >&2; } > both 2>&1
cat both
exec 3> three
echo into-three >&3
exec 3>&-
cat three
word=expanded
cat <<EOT
$word $(echo sub) \$word `echo back` \\ "quotes"
EOT
cat <<'EOT'
$word $(echo sub) \$word
EOT
cat <<-EOT
	tab stripped $word
		two tabs
	EOT
for i in 1 2; do cat <<EOT; done
loop $i
EOT
while read first rest; do echo "read [$first] [$rest]"; done <<EOT
alpha beta gamma
  leading   spaces  
EOT
if true; then echo in-if; fi > iffile; cat iffile
cat nonexistent 2>/dev/null || echo "missing file status nonzero"
echo data | { read line; echo "piped [$line]"; }

# fish completion for natjoin: its options, a directory after --temp-dir and
# --export, the formats after --to, nothing to offer after --threads and
# --memory-limit; INPUT, OUTPUT and --output's FILE are paths, which fish
# offers by itself.

complete -c natjoin -s h -l help -d 'Show the options and exit'
complete -c natjoin -s V -l version -d 'Show the version and exit'
complete -c natjoin -l check -d 'List the lines of INPUT that look like mistakes'
complete -c natjoin -l explain -d 'Show each join and its row count, write nothing'
complete -c natjoin -l export -x -a '(__fish_complete_directories (commandline -ct))' -d 'Write CSV files and the join as SQL into DIR'
complete -c natjoin -s t -l threads -x -d 'The number of threads, 1 to 1024'
complete -c natjoin -s m -l memory-limit -x -d 'Memory budget, such as 512M, 512MB or 1.5G'
complete -c natjoin -l temp-dir -x -a '(__fish_complete_directories (commandline -ct))' -d 'Directory for temporary files'
complete -c natjoin -l progress -d 'Show the progress line on any standard error'
complete -c natjoin -l no-progress -d 'Never show the progress line'
complete -c natjoin -s o -l output -r -F -d 'Write to FILE instead of standard output'
complete -c natjoin -l result-only -d 'Write the relation result alone'
complete -c natjoin -l csv -d 'Read each FILE as a CSV file, one relation; write CSV'
complete -c natjoin -l tsv -d 'Read each FILE as a TSV file, one relation; write TSV'
complete -c natjoin -s d -l delimiter -x -a "';' '|' '\\t' ," -d 'Read every FILE with this one-byte delimiter'
complete -c natjoin -l text -d 'Read INPUT as text even when named *.csv, *.tsv or *.tab'
complete -c natjoin -l to -x -a 'csv tsv text' -d 'Write the result alone as CSV or TSV, or all as text'
complete -c natjoin -l pause -d 'Wait for Enter once the output file is complete'
complete -c natjoin -l no-pause -d 'Never wait for Enter at the end'
complete -c natjoin -s q -l quiet -d 'Write no warnings'
complete -c natjoin -l strict -d 'Exit 1 without writing OUTPUT when --check lists a line'

# bash completion for natjoin: its options, a directory after --temp-dir and
# --export, the formats after --to, nothing to offer after --threads and
# --memory-limit, the usual delimiters after --delimiter, and paths
# everywhere else (and after --, and after --output).

_natjoin() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  # bash splits --opt=VALUE at the '=': the option is then one word further back.
  if [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  elif [[ $cur == = ]]; then
    cur=
  fi
  case $prev in
  --temp-dir | --export)
    COMPREPLY=($(compgen -d -- "$cur"))
    return
    ;;
  --threads | -t | --memory-limit | -m)
    COMPREPLY=()
    return
    ;;
  --to)
    COMPREPLY=($(compgen -W "csv tsv text" -- "$cur"))
    return
    ;;
  --delimiter | -d)
    COMPREPLY=($(compgen -W "';' '|' '\\t' ," -- "$cur"))
    return
    ;;
  esac
  local word
  for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
    [[ $word == -- ]] && { COMPREPLY=($(compgen -f -- "$cur")); return; }
  done
  if [[ $cur == -?* ]]; then
    COMPREPLY=($(compgen -W '--check --csv --delimiter -d --explain --export --help -h
      --memory-limit -m --no-pause --no-progress --output -o --pause --progress --quiet -q
      --result-only --strict --temp-dir --text --threads -t --to --tsv --version -V --' -- "$cur"))
    return
  fi
  COMPREPLY=($(compgen -f -- "$cur"))
}
complete -o filenames -o bashdefault -F _natjoin natjoin

# bash completion of the vesk command (installed as share/bash-completion/completions/vesk).
_vesk() {
  local cur prev word command="" i
  COMPREPLY=()
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  local valued="--host --port --timeout --limit-rate --name -o --output"
  # The command is the first word that is neither an option nor an option's value.
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $word == -- ]]; then break; fi
    if [[ " $valued " == *" $word "* ]]; then ((i++)); continue; fi
    if [[ $word != -* ]]; then command=$word; break; fi
  done
  case $prev in
    -o|--output) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --host) COMPREPLY=($(compgen -A hostname -- "$cur")); return ;;
    --port|--timeout|--limit-rate|--name) return ;;
  esac
  local options="--host --port --timeout --json -q --quiet -h --help -V --version --"
  case $command in
    download) options+=" --name -o --output --resume --force --limit-rate" ;;
    upload) options+=" --name --limit-rate" ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  elif [[ -z $command ]]; then
    COMPREPLY=($(compgen -W "login download upload info" -- "$cur"))
  elif [[ $command == upload ]]; then
    COMPREPLY=($(compgen -f -- "$cur"))
  elif [[ $command == download ]]; then
    COMPREPLY=($(compgen -d -- "$cur"))
  fi
}
complete -o filenames -F _vesk vesk

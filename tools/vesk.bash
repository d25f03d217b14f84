# bash completion of the vesk command (installed as share/bash-completion/completions/vesk).
_vesk() {
  local cur prev word command="" i positional=0 operands=0
  COMPREPLY=()
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  local valued=" --host --port --timeout --limit-rate --retry --name -o --output "
  # The command is the first word that is neither an option nor an option's value; the words after it that
  # are neither count as its arguments (FILE_NO, DIR, PATH).
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if ((operands == 0)) && [[ $word == -- ]]; then operands=1; continue; fi
    if ((operands == 0)) && [[ $valued == *" $word "* ]]; then ((i++)); continue; fi
    if ((operands == 0)) && [[ $word == -* ]]; then continue; fi
    if [[ -z $command ]]; then command=$word; else ((positional++)); fi
  done
  # One name a line, so that names with blanks or other characters stay whole.
  local IFS=$'\n'
  if ((operands == 0)); then
    case $prev in
      -o|--output) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- "$cur")); return ;;
      --host) COMPREPLY=($(compgen -A hostname -- "$cur")); return ;;
      --port|--timeout|--limit-rate|--retry|--name) return ;;
    esac
  fi
  # The options every command takes, wherever they stand, and those of the command.
  local options="--host --port --timeout --limit-rate --retry --json -q --quiet -h --help -V --version --"
  case $command in
    download) options+=" --name -o --output --resume --force" ;;
    upload) options+=" --name" ;;
  esac
  if ((operands == 0)) && [[ $cur == -* ]]; then
    IFS=' ' read -r -a words <<<"$options"
    COMPREPLY=($(compgen -W "${words[*]}" -- "$cur"))
  elif [[ -z $command ]]; then
    COMPREPLY=($(compgen -W $'login\ndownload\nupload\ninfo' -- "$cur"))
  elif [[ $command == upload ]] && ((positional == 0)); then
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "$cur"))
  elif [[ $command == download ]] && ((positional == 1)); then
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -d -- "$cur"))
  fi
  # FILE_NO (download, info) is a number the control server knows: nothing to offer.
}
complete -F _vesk vesk

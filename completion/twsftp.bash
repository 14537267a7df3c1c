# bash completion for twsftp. The options and commands are read from
# `twsftp --help`, so this file never falls behind the client.
_twsftp() {
  local cur prev words cword
  _init_completion 2>/dev/null || {
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
  }
  local help
  help=$("${COMP_WORDS[0]}" --help 2>/dev/null) || return
  case $prev in
    --fake|--settings|-i|--identity|-F|--config|--password-file|--known-hosts|--passphrase-file)
      COMPREPLY=($(compgen -f -- "$cur"))
      return ;;
    -P|--port|--pipeline|--range|-o|--option)
      return ;;
  esac
  if [[ $cur == -* ]]; then
    local opts
    opts=$(sed -n '/^options:/,/^commands:/s/^ *\(-., \)\{0,1\}\(--[a-z-]*\).*/\2/p' <<<"$help")
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    return
  fi
  local cmds
  cmds=$(sed -n '/^commands:/,$s/^  \([a-z0-9]*\).*/\1/p' <<<"$help")
  COMPREPLY=($(compgen -W "$cmds" -- "$cur"))
  # Hosts from ~/.ssh/config as destinations.
  if [[ -r ~/.ssh/config ]]; then
    COMPREPLY+=($(compgen -W "$(awk 'tolower($1)=="host"{for(i=2;i<=NF;i++) if ($i !~ /[*?!]/) print $i}' ~/.ssh/config)" -- "$cur"))
  fi
}
complete -o default -F _twsftp twsftp

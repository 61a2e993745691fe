# Sourced by the scripts that run Wine: a UTF-8 locale for everything they
# start. Wine takes the code page of Unix file names from the locale, and in
# the C locale (LANG unset, as in a minimal container) it cannot open a
# folder whose name holds a letter outside ASCII. A UTF-8 locale the caller
# chose is kept; anything else becomes C.UTF-8, which every Debian has
# (libc-bin).
case "${LC_ALL:-${LC_CTYPE:-${LANG:-}}}" in
  *[Uu][Tt][Ff]-8* | *[Uu][Tt][Ff]8*) ;;
  *) LC_ALL=C.UTF-8; LANG=C.UTF-8; export LC_ALL LANG ;;
esac

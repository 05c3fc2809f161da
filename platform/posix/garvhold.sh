#!/bin/sh
# garvhold [DIRECTORY]: locks this terminal with garvisto and ends only after
# the right password. A terminal multiplexer gives its session back as soon as
# its lock command ends, whatever the status; so nothing else ends this: not a
# missing or unreadable password file, not a signal, not a lost terminal.

trap '' HUP INT QUIT TERM TSTP TTIN TTOU PIPE

dir=${1:-$HOME/.garvisto}
lock=garvisto
case $0 in
*/*) [ -x "${0%/*}/garvisto" ] && lock=${0%/*}/garvisto ;;
esac

while :; do
    "$lock" "$dir" && exit 0
    status=$?
    # With the terminal gone nothing can ever be typed here: wait, locked,
    # without running the lock again and again, for as long as the program
    # that started us waits for us (a multiplexer's client unlocks when we
    # end; once it is gone, nobody is left to give anything back to).
    # (A subshell: a failed redirection would end this shell itself.)
    if ! [ -t 0 ] && ! (: </dev/tty) 2>/dev/null; then
        while [ "$(ps -o ppid= -p $$ | tr -d ' ')" = "$PPID" ]; do sleep 60; done
        exit 1
    fi
    case $status in
    1)
        printf '\n%s: no password could be read from\n    %s/GARVISTO.VRD\n' garvhold "$dir"
        printf 'This terminal stays locked. Write the password file with garvpass\n'
        printf 'from another login, then press Enter here to try again.\n'
        read -r answer </dev/tty || sleep 5
        ;;
    126 | 127)
        printf '\n%s: cannot run %s. This terminal stays locked.\n' garvhold "$lock"
        read -r answer </dev/tty || sleep 5
        ;;
    *)
        sleep 1
        ;;
    esac
done

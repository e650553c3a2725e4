#!/bin/sh
# Throwaway MariaDB server for tests.
#   scripts/test-mariadb.sh start DIR PORT [OPTION...]
#                                            initialise DIR/data, serve on 127.0.0.1:PORT;
#                                            each OPTION goes to mariadbd after the usual ones
#   scripts/test-mariadb.sh stop DIR         stop the server started in DIR
#   scripts/test-mariadb.sh restart DIR PORT [OPTION...]
#                                            serve DIR/data again, as it is, on 127.0.0.1:PORT
#                                            (after a crash: the server recovers it)
# After start the account zorvak_test (password Zt-pass-1) holds ALL PRIVILEGES, with GRANT OPTION,
# on *.* from 127.0.0.1 and localhost. Tests read ZORVAK_TEST_DB_HOST,
# ZORVAK_TEST_DB_PORT, ZORVAK_TEST_DB_USER and ZORVAK_TEST_DB_PASSWORD. The ed25519
# authentication plugin is loaded so that tests can check the methods the client refuses.
# With ZORVAK_TEST_DB_LIFELINE=stdin, start leaves a watcher behind that stops the server
# and removes DIR once its standard input reaches its end: a test that keeps the other end
# of a pipe open takes its server with it however it ends, killed by CTest's timeout too.
set -eu

usage() {
    echo "usage: $0 start DIR PORT [OPTION...] | restart DIR PORT [OPTION...] | stop DIR" >&2
    exit 2
}

# The server's PID as start recorded it when it launched the server (the
# server's own pid file, for a server that an older start left).
server_pid() {
    for pidfile in "$1/server.pid" "$1/mariadbd.pid"; do
        if [ -f "$pidfile" ]; then
            cat "$pidfile" 2>/dev/null || true
            return 0
        fi
    done
}

stop_server() {
    dir=$1
    pid=$(server_pid "$dir")
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill "$pid" 2>/dev/null || true
        i=0
        while kill -0 "$pid" 2>/dev/null; do
            i=$((i + 1))
            if [ "$i" -eq 600 ]; then
                echo "mariadbd (pid $pid) did not stop within 60 s; killing it" >&2
                kill -KILL "$pid" 2>/dev/null || true
            fi
            if [ "$i" -gt 650 ]; then
                echo "mariadbd (pid $pid) did not exit" >&2
                exit 1
            fi
            sleep 0.1
        done
    fi
    rm -f "$dir/server.pid" "$dir/mariadbd.pid"
}

# Serves DIR/data on 127.0.0.1:PORT and waits until the server answers.
launch() {
    dir=$1
    port=$2
    shift 2
    log="$dir/mariadbd.log"
    socket="$dir/mariadbd.sock"
    # A tmpdir of its own: a server that starts deletes every #sql* file in its
    # tmpdir, so two servers sharing one (the system's) would delete each
    # other's working files, those of a statement that is running among them.
    mkdir -p "$dir/tmp"
    mariadbd --no-defaults --user=root --datadir="$dir/data" --tmpdir="$dir/tmp" \
        --bind-address=127.0.0.1 --port="$port" --socket="$socket" \
        --pid-file="$dir/mariadbd.pid" --log-error="$log" \
        --skip-name-resolve --skip-log-bin --innodb-buffer-pool-size=32M \
        --plugin-load-add=auth_ed25519 "$@" \
        >/dev/null 2>&1 </dev/null &
    # Recorded before the wait: a start that fails or times out stops it again.
    echo $! >"$dir/server.pid"
    if [ "${ZORVAK_TEST_DB_LIFELINE:-}" = stdin ]; then
        # An asynchronous list reads /dev/null unless told otherwise: fd 3 is
        # this script's standard input.
        exec 3<&0
        (
            trap '' INT HUP
            cat >/dev/null 2>&1 || true
            stop_server "$dir"
            rm -rf "$dir"
        ) <&3 >/dev/null 2>&1 &
        exec 3<&-
    fi
    i=0
    while ! mariadb-admin --no-defaults --protocol=socket --socket="$socket" -uroot ping >/dev/null 2>&1; do
        i=$((i + 1))
        if ! kill -0 "$(cat "$dir/server.pid")" 2>/dev/null || [ "$i" -gt 600 ]; then
            echo "mariadbd did not start; log:" >&2
            cat "$log" >&2 || true
            stop_server "$dir"
            exit 1
        fi
        sleep 0.1
    done
}

[ $# -ge 2 ] || usage
command=$1
dir=$2

case "$command" in
stop)
    [ $# -eq 2 ] || usage
    stop_server "$dir"
    ;;
start)
    [ $# -ge 3 ] || usage
    port=$3
    shift 3
    case "$port" in
    '' | *[!0-9]*) echo "port must be a number: $port" >&2; exit 2 ;;
    esac
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    stop_server "$dir"
    rm -rf "$dir/data"
    mkdir -p "$dir/data" "$dir/tmp"
    log="$dir/mariadbd.log"
    # The bootstrap's server, too, in a tmpdir of its own (see launch below):
    # in the system's it would lose its temporary tables to another server
    # bootstrapped at the same moment.
    if ! mariadb-install-db --no-defaults --user=root --datadir="$dir/data" --tmpdir="$dir/tmp" \
        --auth-root-authentication-method=normal --skip-test-db >"$dir/install-db.log" 2>&1; then
        cat "$dir/install-db.log" >&2
        exit 1
    fi
    launch "$dir" "$port" "$@"
    mariadb --no-defaults --protocol=socket --socket="$socket" -uroot <<'SQL'
CREATE USER 'zorvak_test'@'127.0.0.1' IDENTIFIED BY 'Zt-pass-1';
CREATE USER 'zorvak_test'@'localhost' IDENTIFIED BY 'Zt-pass-1';
GRANT ALL PRIVILEGES ON *.* TO 'zorvak_test'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO 'zorvak_test'@'localhost' WITH GRANT OPTION;
SQL
    ;;
restart)
    [ $# -ge 3 ] || usage
    port=$3
    shift 3
    dir=$(cd "$dir" && pwd)
    [ -d "$dir/data" ] || { echo "no data directory in $dir" >&2; exit 1; }
    stop_server "$dir"
    socket="$dir/mariadbd.sock"
    launch "$dir" "$port" "$@"
    ;;
*)
    usage
    ;;
esac

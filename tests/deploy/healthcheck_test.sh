#!/bin/bash
# deploy/nubo-healthcheck against a real nubo-server: healthy while it serves; not for another
# answer than 200, nor with nothing listening, nor after a shutdown, nor with no address.
#   healthcheck_test.sh <nubo-server> <nubo-healthcheck>
set -u
server=$(realpath "$1")
check=$(realpath "$2")
work=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A loopback port nothing accepts on now, below the ephemeral range.
free_port() {
  local p
  for p in $(shuf -i 20000-31999 -n 100); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

passed=0
failed=0
expect() {  # expect <status> <what> <command...>
  local want=$1 what=$2
  shift 2
  "$@" 2>/dev/null
  local got=$?
  if ((got == want)); then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $what: status $got, want $want"
  fi
}

metrics=$(free_port)
web=$(free_port)
cd "$work"
"$server" --listen "127.0.0.1:$web" --metrics "127.0.0.1:$metrics" --shutdown-grace 5s \
  >"$work/out" 2>&1 &
pid=$!
for _ in $(seq 100); do
  NUBO_METRICS=127.0.0.1:$metrics "$check" 2>/dev/null && break
  sleep 0.1
done

expect 0 "serving" env NUBO_METRICS="127.0.0.1:$metrics" "$check"
expect 0 "a wildcard address is asked on loopback" env NUBO_METRICS="0.0.0.0:$metrics" "$check"
expect 1 "no address" env -u NUBO_METRICS "$check"
expect 1 "an answer other than 200 (the page listener's 404)" env NUBO_METRICS="127.0.0.1:$web" "$check"
expect 1 "nothing listening" env NUBO_METRICS="127.0.0.1:$(free_port)" "$check"
kill -TERM "$pid"
wait "$pid"
pid=
expect 1 "after a shutdown" env NUBO_METRICS="127.0.0.1:$metrics" "$check"

echo "$passed passed, $failed failed"
((failed == 0)) || { cat "$work/out"; exit 1; }

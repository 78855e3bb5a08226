# Sourced by the shell tests: waiting for what a run does by the clock.
#
# wait_until COMMAND...: runs COMMAND every 10 ms until it succeeds, or for
# 120 seconds at most, by the clock rather than by tries (each takes longer
# on a loaded machine); its status is COMMAND's last.
wait_until() {
  local deadline=$((SECONDS + 120))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.01
  done
}

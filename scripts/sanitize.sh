# Sourced by scripts/test for a sanitizer run (--sanitize=address or --sanitize=thread).
# kx_sanitize_setup MODE: picks the build folder and exports the runtime options; every report
# goes to a file under the run's report folder, never to the test's output.
# kx_sanitize_collect STATUS: lists the reports, then exits non-zero when ctest failed or any
# report points into our sources.

kx_sanitize_setup() {
  local mode=$1 supp
  case "$mode" in
    address) BUILD=${KX_BUILD_DIR:-build-asan} ;;
    thread) BUILD=${KX_BUILD_DIR:-build-tsan} ;;
    *) echo "test: --sanitize takes address or thread, not '$mode'" >&2; exit 2 ;;
  esac
  supp="$PWD/tests/sanitizers"
  # Absolute, so tests that change folder still find it.
  BUILD=$(realpath -m "$BUILD")
  KX_SANITIZER_REPORTS="$BUILD/sanitizer-reports"
  rm -rf "$KX_SANITIZER_REPORTS"
  mkdir -p "$KX_SANITIZER_REPORTS/main"
  # Tests drop to an unprivileged user; their reports must still be writable.
  chmod 1777 "$KX_SANITIZER_REPORTS" "$KX_SANITIZER_REPORTS/main"
  export KX_SANITIZER_REPORTS
  # tests/support/isolated appends a log_path of each namespace's own to these.
  local log="log_path=$KX_SANITIZER_REPORTS/main/report"
  if [ "$mode" = address ]; then
    export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:$log"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0:$log"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp:$log"
  else
    # The libraries we link but do not build (glib, gio, Tcl, libcurl, cpp-httplib) hand data
    # between their threads under futex locks and atomics the sanitizer cannot see: what their
    # own code allocates, frees and copies is left out, while our callbacks that their loops
    # run are still checked. The longest history, so the other side of a race keeps its stack.
    export TSAN_OPTIONS="ignore_noninstrumented_modules=1:halt_on_error=0:second_deadlock_stack=1:history_size=7:suppressions=$supp/tsan.supp:print_suppressions=0:$log"
  fi
  # Every process runs several times slower: the tests stretch the waits that bound a step by this.
  if [ "$mode" = address ]; then export KX_TEST_TIME_SCALE=3; else export KX_TEST_TIME_SCALE=6; fi
  # ctest's own limit on each test stretches by the same factor.
  CMAKE_SANITIZE_ARGS=(-DKX_SANITIZE="$mode" -DKX_BUILD_BENCH=OFF -DKX_TEST_TIME_SCALE="$KX_TEST_TIME_SCALE")
}

kx_sanitize_collect() {
  local status=$1 ours=0 theirs=0 f
  local -a reports
  mapfile -t reports < <(find "$KX_SANITIZER_REPORTS" -type f -size +0 | sort)
  for f in "${reports[@]}"; do
    # A frame in our sources (src/, cmd/, tests/) makes the finding ours.
    # A report without a single frame was cut short (its process hung or was killed while
    # writing it): whose it is cannot be told, so it counts as ours.
    if grep -qE " $PWD/(src|cmd|tests)/" "$f" || ! grep -qE '^ +#0 ' "$f"; then
      ours=$((ours + 1))
      echo "=== sanitizer finding in our code: ${f#"$KX_SANITIZER_REPORTS"/}" >&2
      cat "$f" >&2
    else
      theirs=$((theirs + 1))
      echo "=== sanitizer finding outside our code (suppress it in tests/sanitizers with a reason): ${f#"$KX_SANITIZER_REPORTS"/}" >&2
      head -n 40 "$f" >&2
    fi
  done
  echo "test: sanitizer reports: $ours in our code, $theirs elsewhere (kept in $KX_SANITIZER_REPORTS)" >&2
  if [ "$ours" -gt 0 ] && [ "$status" -eq 0 ]; then status=1; fi
  exit "$status"
}

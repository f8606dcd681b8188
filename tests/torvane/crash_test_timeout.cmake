# Included by ctest after the tests of torvane_crash_test are discovered
# (tests/torvane/CMakeLists.txt).
set_tests_properties(
  "torvane_crash_test/CrashTest.EndedAtEverySyncAndRenameAndAtWritesSpreadOverTheRun"
  "torvane_crash_test/CrashTest.AFailedReadIsNeverTheEndOfTheData"
  "torvane_crash_test/CrashTest.KilledAtRandomTimesOnALargeTable"
  PROPERTIES TIMEOUT 1800)

# The distribution's tools: one launcher build each, all from launcher.cpp.
#
# Constants shared by every build, then one row per tool:
#   name | windowed | argument flag 2 | launch flag B | main module/class | own JVM options
# The own JVM options are separated by spaces; each reaches the launcher
# library as "-J" plus the option, ahead of the heap option and "-m".

set(VORN_LAUNCHER_NAME      "larkin")
set(VORN_LAUNCHER_VERSION   "25.0.5.1")
set(VORN_LAUNCHER_FULL_VERSION "25.0.5.1+2-LTS")
set(VORN_LAUNCHER_DOT_VERSION  "0.0")
set(VORN_LAUNCHER_ARG_FLAG1 1)
set(VORN_LAUNCHER_FLAG_A    1)
set(VORN_LAUNCHER_POLICY    0)
set(VORN_LAUNCHER_HEAP_OPTION "-J-Xms8m")

set(VORN_LAUNCHER_TOOLS
  "jar       |0|1|0|jdk.jartool/sun.tools.jar.Main|"
  "jstat     |0|1|0|jdk.jcmd/sun.tools.jstat.Jstat|"
  "serialver |0|1|1|jdk.compiler/sun.tools.serialver.SerialVer|-Xss4m -XX:+UseSerialGC"
  "javadoc   |0|1|1|jdk.javadoc/jdk.javadoc.internal.tool.Main|-Xss4m -XX:+UseSerialGC"
  "jmap      |0|1|1|jdk.jcmd/sun.tools.jmap.JMap|"
  "jstack    |0|1|1|jdk.jcmd/sun.tools.jstack.JStack|-XX:+UseSerialGC -XX:TieredStopAtLevel=1"
  "rmiregistry|0|1|1|java.rmi/sun.rmi.registry.RegistryImpl|"
  "jlink     |0|1|1|jdk.jlink/jdk.tools.jlink.internal.Main|-XX:+UseSerialGC -XX:TieredStopAtLevel=1"
  "jmod      |0|1|0|jdk.jlink/jdk.tools.jmod.Main|-XX:+UseSerialGC -XX:TieredStopAtLevel=1"
  "jimage    |0|1|0|jdk.jlink/jdk.tools.jimage.Main|"
  "jstatd    |0|0|1|jdk.jstatd/sun.tools.jstatd.Jstatd|-Xss4m -XX:+UseSerialGC -XX:TieredStopAtLevel=1 --add-modules=ALL-DEFAULT -Xshare:auto -Djava.awt.headless=true"
  "jinfo     |0|1|0|jdk.jcmd/sun.tools.jinfo.JInfo|"
  "jcmd      |0|0|0|jdk.jcmd/sun.tools.jcmd.JCmd|-XX:+UseSerialGC -XX:TieredStopAtLevel=1"
  "jps       |0|0|0|jdk.jcmd/sun.tools.jps.Jps|"
  "jfr       |0|1|0|jdk.jfr/jdk.jfr.internal.tool.Main|-XX:+UseSerialGC -XX:TieredStopAtLevel=1"
  "jconsole  |1|1|0|jdk.jconsole/sun.tools.jconsole.JConsole|-Djconsole.showOutputViewer=true -Djdk.attach.allowAttachSelf=true -Dsun.java2d.uiScale.enabled=true -XX:+UseSerialGC -Xss4m -Xshare:auto"
)

# vorn_launcher_tool_fields(<row>): the fields of one row of the table as
# tool_name, tool_windowed, tool_flag2, tool_flagB, tool_main and
# tool_options (a list) in the caller's scope.
function(vorn_launcher_tool_fields row)
  string(REPLACE "|" ";" fields "${row}")
  list(LENGTH fields n)
  if(NOT n EQUAL 6)
    message(FATAL_ERROR "tools.cmake: row '${row}' does not have six fields")
  endif()
  list(GET fields 0 name)
  string(STRIP "${name}" name)
  list(GET fields 5 own)
  separate_arguments(own UNIX_COMMAND "${own}")
  set(tool_name "${name}" PARENT_SCOPE)
  list(GET fields 1 value)
  set(tool_windowed "${value}" PARENT_SCOPE)
  list(GET fields 2 value)
  set(tool_flag2 "${value}" PARENT_SCOPE)
  list(GET fields 3 value)
  set(tool_flagB "${value}" PARENT_SCOPE)
  list(GET fields 4 value)
  set(tool_main "${value}" PARENT_SCOPE)
  set(tool_options "${own}" PARENT_SCOPE)
endfunction()

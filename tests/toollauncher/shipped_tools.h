// The distribution's tools as the tests expect the builds to come out,
// written down here apart from launcher/tools.cmake, so that a changed row
// of the build table shows as a failing test rather than a changed
// expectation.  The build table's names alone are generated
// (built_tools.h), to check that the two lists name the same builds.
#pragma once

#include "expected.h"

inline const ExpectedTool kTools[] = {
    {"jar", 0, 1, 0, "jdk.jartool/sun.tools.jar.Main", {}},
    {"jstat", 0, 1, 0, "jdk.jcmd/sun.tools.jstat.Jstat", {}},
    {"serialver", 0, 1, 1, "jdk.compiler/sun.tools.serialver.SerialVer", {"-Xss4m", "-XX:+UseSerialGC"}},
    {"javadoc", 0, 1, 1, "jdk.javadoc/jdk.javadoc.internal.tool.Main", {"-Xss4m", "-XX:+UseSerialGC"}},
    {"jmap", 0, 1, 1, "jdk.jcmd/sun.tools.jmap.JMap", {}},
    {"jstack", 0, 1, 1, "jdk.jcmd/sun.tools.jstack.JStack", {"-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1"}},
    {"rmiregistry", 0, 1, 1, "java.rmi/sun.rmi.registry.RegistryImpl", {}},
    {"jlink", 0, 1, 1, "jdk.jlink/jdk.tools.jlink.internal.Main", {"-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1"}},
    {"jmod", 0, 1, 0, "jdk.jlink/jdk.tools.jmod.Main", {"-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1"}},
    {"jimage", 0, 1, 0, "jdk.jlink/jdk.tools.jimage.Main", {}},
    {"jstatd", 0, 0, 1, "jdk.jstatd/sun.tools.jstatd.Jstatd",
     {"-Xss4m", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1", "--add-modules=ALL-DEFAULT", "-Xshare:auto",
      "-Djava.awt.headless=true"}},
    {"jinfo", 0, 1, 0, "jdk.jcmd/sun.tools.jinfo.JInfo", {}},
    {"jcmd", 0, 0, 0, "jdk.jcmd/sun.tools.jcmd.JCmd", {"-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1"}},
    {"jps", 0, 0, 0, "jdk.jcmd/sun.tools.jps.Jps", {}},
    {"jfr", 0, 1, 0, "jdk.jfr/jdk.jfr.internal.tool.Main", {"-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1"}},
    {"jconsole", 1, 1, 0, "jdk.jconsole/sun.tools.jconsole.JConsole",
     {"-Djconsole.showOutputViewer=true", "-Djdk.attach.allowAttachSelf=true", "-Dsun.java2d.uiScale.enabled=true",
      "-XX:+UseSerialGC", "-Xss4m", "-Xshare:auto"}},
};

inline const ExpectedCommon kCommon = {"larkin", "25.0.5.1", "25.0.5.1+2-LTS", "0.0", 1, 1, 0, "-J-Xms8m"};

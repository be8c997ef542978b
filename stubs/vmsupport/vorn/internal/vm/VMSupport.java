package vorn.internal.vm;

import java.util.Properties;

/**
 * Stand-in for the runtime's class of the same name, which the JDK we test
 * against does not have: the agent publishes its listening address through
 * the one Properties object that getAgentProperties hands out.
 */
public final class VMSupport {
    private static final Properties agentProperties = new Properties();

    private VMSupport() {}

    public static Properties getAgentProperties() {
        return agentProperties;
    }
}

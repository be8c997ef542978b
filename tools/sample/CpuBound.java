import java.util.HashMap;
import java.util.Map;

// A fixed amount of CPU work for the agent-overhead benchmark: calls,
// allocation, maps, strings and exceptions, so that whatever the agent's
// capabilities cost the compiled code shows in the run time.
// Arguments: [rounds] (default 100).  Prints a checksum and its own time.
public class CpuBound {
    record Point(long x, long y) {
        Point plus(Point o) {
            return new Point(x + o.x, y + o.y);
        }
    }

    public static void main(String[] args) {
        int rounds = args.length > 0 ? Integer.parseInt(args[0]) : 100;
        long start = System.nanoTime();
        long sum = 0;
        for (int r = 0; r < rounds; r++) sum += round(r);
        long ms = (System.nanoTime() - start) / 1_000_000;
        System.out.println("CpuBound: " + rounds + " rounds, checksum " + sum + ", " + ms + " ms");
    }

    static long round(int seed) {
        long sum = 0;
        Point p = new Point(seed, 1);
        for (int i = 0; i < 1_000_000; i++) p = p.plus(new Point(i & 7, 1));
        sum += p.x + p.y;
        sum += fib(24 + (seed & 1));
        Map<Integer, Integer> map = new HashMap<>();
        for (int i = 0; i < 100_000; i++) map.merge(i % 1000, i, Integer::sum);
        sum += map.get(seed % 1000);
        StringBuilder sb = new StringBuilder();
        for (int i = 0; i < 10_000; i++) sb.append(i % 10);
        sum += sb.toString().hashCode();
        for (int i = 0; i < 1_000; i++) {
            try {
                check(i);
            } catch (IllegalStateException e) {
                sum += e.getMessage().length();
            }
        }
        return sum;
    }

    static int fib(int n) {
        return n < 2 ? n : fib(n - 1) + fib(n - 2);
    }

    static void check(int i) {
        if ((i & 3) == 0) throw new IllegalStateException("odd " + i);
    }
}

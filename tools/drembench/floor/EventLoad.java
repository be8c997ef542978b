// The work the events section of drembench measures, timing itself:
//   EventLoad hits <n>    calls hit() n times
//   EventLoad calls <n>   n calls, every hundredth into Matched, the others
//                         into Other
// prints "<what> <n> <nanoseconds> <sum>": the loop's time, and what it
// added up, which keeps the calls from being optimised away.
public class EventLoad {
    static long sum;

    static void hit() {
        sum++;
    }

    static final class Matched {
        static void call(int i) {
            sum += i;
        }
    }

    static final class Other {
        static void call(int i) {
            sum -= i;
        }
    }

    public static void main(String[] args) {
        int n = Integer.parseInt(args[1]);
        long start = System.nanoTime();
        if (args[0].equals("hits")) {
            for (int i = 0; i < n; i++) hit();
        } else {
            for (int i = 0; i < n; i++) {
                if (i % 100 == 0) {
                    Matched.call(i);
                } else {
                    Other.call(i);
                }
            }
        }
        long took = System.nanoTime() - start;
        System.out.println(args[0] + " " + n + " " + took + " " + sum);
    }
}

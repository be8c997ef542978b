import java.util.ArrayList;
import java.util.List;

// The main job's debuggee: a worker thread in a group of its own does a
// little work for about a second and a half while main reports progress.
// With "--until-stdin-closes" it waits instead until its standard input
// ends, which lets a benchmark decide how long it lives.
public class Sample {
    public static void main(String[] args) throws Exception {
        if (args.length > 0 && args[0].equals("--until-stdin-closes")) {
            while (System.in.read() >= 0) {
            }
            return;
        }
        System.out.println("Sample: started");
        ThreadGroup group = new ThreadGroup("sample-workers");
        List<Long> primes = new ArrayList<>();
        Thread worker = new Thread(group, () -> {
            long n = 2;
            long end = System.nanoTime() + 1_500_000_000L;
            while (System.nanoTime() < end) {
                if (isPrime(n)) {
                    synchronized (primes) {
                        primes.add(n);
                    }
                }
                n++;
                if ((n & 0xfff) == 0) Thread.onSpinWait();
            }
        }, "sample-worker");
        worker.start();
        for (int i = 1; i <= 3; i++) {
            Thread.sleep(500);
            synchronized (primes) {
                System.out.println("Sample: " + primes.size() + " primes found after " + (i * 500) + " ms");
            }
        }
        worker.join();
        System.out.println("Sample: done");
    }

    static boolean isPrime(long n) {
        for (long d = 2; d * d <= n; d++) {
            if (n % d == 0) return false;
        }
        return true;
    }
}

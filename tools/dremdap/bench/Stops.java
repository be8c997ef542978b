// The DAP benchmark's debuggee: a line run once a round for a breakpoint,
// and an array of 100,000 elements to list.
public class Stops {
    public static void main(String[] args) {
        long[] squares = new long[100_000];
        for (int i = 0; i < squares.length; i++) squares[i] = (long) i * i;
        int rounds = Integer.parseInt(args[0]);
        long sum = 0;
        for (int i = 0; i < rounds; i++) {
            sum += squares[i % squares.length]; // @round
        }
        System.out.println("Stops: " + sum);
    }
}

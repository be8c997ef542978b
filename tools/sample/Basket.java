// The debugger's demonstration program: a basket of prices, a discount in a
// static field, a loop over an array, a call chain to step through and an
// exception that is thrown and caught.
public class Basket {
    static int discountPercent = 10;

    private final String owner;
    private final int[] prices;
    private int total;

    Basket(String owner, int... prices) {
        this.owner = owner; // @owner
        this.prices = prices;
    }

    int sum() {
        int s = 0; // @sum
        for (int i = 0; i < prices.length; i++) {
            s += prices[i]; // @loop
        }
        return s;
    }

    int checkout() {
        int s = sum(); // @checkout
        total = s - s * discountPercent / 100; // @discount
        return total;
    }

    static void validate(int amount) {
        if (amount > 100) {
            throw new IllegalStateException("amount too high: " + amount); // @throw
        }
    }

    public static void main(String[] args) {
        Basket basket = new Basket(args.length > 0 ? args[0] : "ada", 12, 30, 45);
        int total = basket.checkout(); // @main
        System.out.println("Basket: " + basket.owner + " pays " + total); // @paid
        try {
            validate(total * 2);
        } catch (IllegalStateException e) { // @caught
            System.out.println("Basket: refused: " + e.getMessage());
        }
        System.out.println("Basket: done");
    }
}

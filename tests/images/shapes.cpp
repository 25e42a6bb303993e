// A small C++ console program for vorn's test images: classes with virtual calls through
// vtables, templates, RAII and exceptions that unwind across frames. Built at -O2 by build.sh.
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

class Shape {
public:
    explicit Shape(const char* name) : name_(name) {}
    // Needed because main owns shapes through unique_ptr<Shape>, which deletes derived objects by
    // way of this base.
    virtual ~Shape() = default;
    virtual double area() const = 0;
    virtual double perimeter() const = 0;
    virtual void scale(double k) = 0;
    const char* name() const { return name_; }

private:
    // Holds the pointer without copying the text, so the text must outlive the shape; the derived
    // classes pass string literals.
    const char* name_;
};

class Rectangle : public Shape {
public:
    Rectangle(double w, double h) : Shape("rectangle"), w_(w), h_(h) {
        // Zero is refused as well as negative sides. A throw here destroys the finished Shape
        // base, and no rectangle comes into being.
        if (w <= 0 || h <= 0) throw std::invalid_argument("rectangle side not positive");
    }
    double area() const override { return w_ * h_; }
    double perimeter() const override { return 2 * (w_ + h_); }
    void scale(double k) override { w_ *= k; h_ *= k; }

private:
    double w_, h_;
};

class Circle : public Shape {
public:
    explicit Circle(double r) : Shape("circle"), r_(r) {
        if (r <= 0) throw std::invalid_argument("radius not positive");
    }
    double area() const override { return 3.14159265358979 * r_ * r_; }
    double perimeter() const override { return 2 * 3.14159265358979 * r_; }
    void scale(double k) override { r_ *= k; }

private:
    double r_;
};

// Inherits everything from Rectangle, so name() gives "rectangle"; scale multiplies both sides by
// the same factor, which keeps them equal.
class Square final : public Rectangle {
public:
    explicit Square(double s) : Rectangle(s, s) {}
};

// A fixed-capacity ring buffer, instantiated for two element types.
template <typename T, unsigned N>
class Ring {
public:
    void push(T v) {
        // Once full, the oldest element is overwritten: with N = 4 the fifth push lands in slot 0.
        data_[head_ % N] = v;
        ++head_;
        if (count_ < N) ++count_;
    }
    T sum() const {
        T s{};
        // Slots fill from 0 upwards, so the first count_ slots are the live ones both before and
        // after wrapping.
        for (unsigned i = 0; i < count_; ++i) s += data_[i];
        return s;
    }
    unsigned size() const { return count_; }

private:
    T data_[N]{};
    unsigned head_ = 0, count_ = 0;
};

struct Budget {
    explicit Budget(int limit) : left(limit) {}
    void spend(int n) {
        // Checked before subtracting, so a refused cost leaves the budget as it was.
        if (n > left) throw std::runtime_error("over budget");
        left -= n;
    }
    int left;
};

// Writes its label when the scope ends, also while an exception unwinds through it.
class Trace {
public:
    explicit Trace(const char* label) : label_(label) {}
    ~Trace() { std::printf("leave %s\n", label_); }
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

private:
    const char* label_;
};

// Costs taken before a throw stay spent; nothing is rolled back.
int spend_all(Budget& budget, const std::vector<int>& costs) {
    Trace trace("spend_all");
    int spent = 0;
    for (int c : costs) {
        budget.spend(c);
        spent += c;
    }
    return spent;
}

std::unique_ptr<Shape> make_shape(int kind, double size) {
    switch (kind) {
    case 0: return std::make_unique<Rectangle>(size, size * 2);
    case 1: return std::make_unique<Circle>(size);
    case 2: return std::make_unique<Square>(size);
    default: throw std::out_of_range("unknown shape kind");
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::unique_ptr<Shape>> shapes;
    const double base = argc > 1 ? static_cast<double>(std::strlen(argv[1])) : 1.5;
    for (int kind = 0; kind < 4; ++kind) {
        // The negated size makes the constructors throw; kind 3 fails for both sizes with
        // out_of_range, which the second handler catches.
        for (double size : {base, -base}) {
            try {
                shapes.push_back(make_shape(kind, size));
            } catch (const std::invalid_argument& e) {
                std::printf("rejected: %s\n", e.what());
            } catch (const std::exception& e) {
                std::printf("error: %s\n", e.what());
            }
        }
    }

    Ring<double, 4> areas;
    Ring<int, 8> rounded;
    for (auto& s : shapes) {
        s->scale(1.25);
        areas.push(s->area());
        // Adding 0.5 before truncation rounds the positive perimeter: by default the square's side
        // becomes 1.875, its perimeter 7.5, stored as 8.
        rounded.push(static_cast<int>(s->perimeter() + 0.5));
        std::printf("%-10s area %8.3f perimeter %8.3f\n", s->name(), s->area(), s->perimeter());
    }
    std::printf("%u areas sum %.3f, %u perimeters sum %d\n", areas.size(), areas.sum(),
                rounded.size(), rounded.sum());

    Budget budget(100);
    try {
        std::printf("spent %d\n", spend_all(budget, {10, 20, 30}));
        // The first call left 40. Here 25 passes, leaving 15, and the next 25 throws, so "leave
        // spend_all" appears before "stopped: over budget, 15 left".
        std::printf("spent %d\n", spend_all(budget, {25, 25}));
    } catch (const std::runtime_error& e) {
        std::printf("stopped: %s, %d left\n", e.what(), budget.left);
    }
    return 0;
}

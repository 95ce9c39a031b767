// The codec libraries' math functions of the 32-bit build (libvexa_codecmath,
// musl's C versions built with SSE2, every name prefixed vexa_): each within
// about an ulp (fdlibm's acos, cosh, sinh and tanh: 2.5) of the toolchain's
// long double (x87) result over the ranges the codecs use, NaN in giving NaN
// out, and every call returning (a build that lets the compiler turn
// lroundf's body back into a call of lroundf never returns from it). The
// float functions that MinGW's math.h would otherwise define inline as their
// double versions (expf, powf, ldexpf, frexpf, sinhf, coshf, tanhf, hypotf)
// are among them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

extern "C" {
// Declared by hand with C linkage. The linker matches these by name alone, so a signature that
// differs from the library's would still link and then pass arguments or results wrongly.
double vexa_acos(double);
double vexa_asin(double);
double vexa_atan(double);
double vexa_atan2(double, double);
double vexa_cbrt(double);
double vexa_ceil(double);
double vexa_cos(double);
double vexa_cosh(double);
double vexa_exp(double);
double vexa_exp2(double);
double vexa_expm1(double);
double vexa_floor(double);
double vexa_hypot(double, double);
double vexa_log(double);
double vexa_log10(double);
double vexa_log2(double);
double vexa_pow(double, double);
double vexa_round(double);
double vexa_sin(double);
double vexa_sinh(double);
double vexa_tan(double);
double vexa_tanh(double);
double vexa_frexp(double, int*);
double vexa_ldexp(double, int);
double vexa_scalbn(double, int);
// The sine goes out through the first pointer and the cosine through the second, as SinCosPairs
// reads them.
void vexa_sincos(double, double*, double*);
float vexa_atanf(float);
float vexa_atan2f(float, float);
float vexa_cbrtf(float);
float vexa_coshf(float);
float vexa_exp2f(float);
float vexa_expf(float);
float vexa_floorf(float);
float vexa_frexpf(float, int*);
float vexa_hypotf(float, float);
float vexa_ldexpf(float, int);
float vexa_log10f(float);
float vexa_log2f(float);
float vexa_logf(float);
float vexa_powf(float, float);
float vexa_sinf(float);
float vexa_sinhf(float);
float vexa_tanhf(float);
long vexa_lroundf(float);
void vexa_sincosf(float, float*, float*);
}

namespace {

// A xorshift generator with a fixed start, so each run tests the same arguments and a failure can
// be repeated. The state must not be zero, because shifts and xors would keep it at zero for good.
struct Rng {
    uint64_t s = 0x9E3779B97F4A7C15ull;
    double Next() {  // [0, 1)
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        // Keeps the top 53 bits, as many as a double's significand holds, and scales them by
        // 2^-53. The conversion is exact and the largest result is 1 - 2^-53, so 1 itself never
        // comes out.
        return static_cast<double>(s >> 11) * (1.0 / 9007199254740992.0);
    }
};

// |got - ref| in units of the last place of the double (float) nearest ref,
// plus an absolute allowance for the reference's own error near zeros.
double UlpsD(double got, long double ref, long double absTol) {
    // The subtraction is done in long double so that an error smaller than one double ulp still
    // shows.
    long double e = std::fabs(static_cast<long double>(got) - ref);
    if (e <= absTol) return 0;
    double r = static_cast<double>(ref);
    // The gap from |r| up to the next double. For a reference of 1 it is 2^-52, so an error of
    // 2^-53 counts as 0.5 ulp. Near zero the gap shrinks towards nothing, and there a tiny error
    // of the reference would count as many ulps without absTol.
    double ulp = std::nextafter(std::fabs(r), INFINITY) - std::fabs(r);
    return static_cast<double>(e / ulp);
}
// A double reference is precise enough here, with 53 significant bits against float's 24.
double UlpsF(float got, double ref, double absTol) {
    double e = std::fabs(static_cast<double>(got) - ref);
    if (e <= absTol) return 0;
    float r = static_cast<float>(ref);
    // r must stay a float: it selects nextafter's float overload, while a double argument would
    // give the far smaller spacing of doubles.
    double ulp = static_cast<double>(std::nextafter(std::fabs(r), INFINITY) - std::fabs(r));
    return e / ulp;
}

// One row of the sweep: the function under test, its long double reference, the range the
// arguments are drawn from, and the limits on the error.
struct Case1 {
    const char* name;
    double (*got)(double);
    long double (*ref)(long double);
    double lo, hi;
    long double absTol;
    double maxUlps;  // musl's (fdlibm's) own bound where it is wider than 1.5
};

long double RefExp2(long double x) { return std::exp2l(x); }
long double RefCbrt(long double x) { return std::cbrtl(x); }

// The ranges keep results finite and clear of poles: exp overflows just above 709, and tan has its
// poles near 1.5708 on either side. Some functions have a second, narrower row, because a wide one
// samples the middle thinly: of 100000 draws over -700 to 700, only about 143 fall between -1 and
// 1.
const Case1 kDouble[] = {
    {"acos", vexa_acos, acosl, -1, 1, 0, 2.5},
    {"asin", vexa_asin, asinl, -1, 1, 0, 1.5},
    {"atan", vexa_atan, atanl, -100, 100, 0, 1.5},
    {"cbrt", vexa_cbrt, RefCbrt, -1e6, 1e6, 0, 1.5},
    {"cos", vexa_cos, cosl, -4, 4, 1e-18L, 1.5},
    {"cos wide", vexa_cos, cosl, -100, 100, 1e-17L, 1.5},
    {"cosh", vexa_cosh, coshl, -20, 20, 0, 2.5},
    {"exp", vexa_exp, expl, -700, 700, 0, 1.5},
    {"exp small", vexa_exp, expl, -1, 1, 0, 1.5},
    {"exp2", vexa_exp2, RefExp2, -1000, 1000, 0, 1.5},
    {"expm1", vexa_expm1, expm1l, -2, 2, 0, 1.5},
    {"log", vexa_log, logl, 1e-150, 1e150, 0, 1.5},
    {"log near 1", vexa_log, logl, 0.5, 2, 0, 1.5},
    {"log10", vexa_log10, log10l, 1e-10, 1e10, 0, 1.5},
    {"log2", vexa_log2, log2l, 1e-10, 1e10, 0, 1.5},
    {"sin", vexa_sin, sinl, -4, 4, 1e-18L, 1.5},
    {"sin wide", vexa_sin, sinl, -100, 100, 1e-17L, 1.5},
    {"sinh", vexa_sinh, sinhl, -20, 20, 0, 2.5},
    {"tan", vexa_tan, tanl, -1.5, 1.5, 1e-18L, 1.5},
    {"tanh", vexa_tanh, tanhl, -10, 10, 0, 2.5},
};

TEST(CodecMath, DoubleFunctionsWithinAnUlp) {
    for (const Case1& c : kDouble) {
        // A new generator for each row, so adding or moving rows leaves the arguments of the
        // others unchanged.
        Rng rng;
        double worst = 0, at = 0;
        for (int i = 0; i < 100000; ++i) {
            double x = c.lo + (c.hi - c.lo) * rng.Next();
            // Wide positive ranges are spread evenly over the exponents, since a linear draw would
            // put nearly all samples in the top decades. For 1e-150 to 1e150 the ratio is 1e300,
            // which still fits a double, and a draw of 0.5 gives 1. The range 0.5 to 2 has a ratio
            // of 4 and stays linear.
            if (c.lo > 0 && c.hi / c.lo > 1e3) x = c.lo * std::pow(c.hi / c.lo, rng.Next());  // log-spread
            double u = UlpsD(c.got(x), c.ref(x), c.absTol);
            if (u > worst) worst = u, at = x;
        }
        EXPECT_LE(worst, c.maxUlps) << c.name << " at " << at;
        EXPECT_TRUE(std::isnan(c.got(NAN))) << c.name;
    }
}

TEST(CodecMath, TwoArgumentFunctions) {
    Rng rng;
    double worst[3] = {0, 0, 0};
    for (int i = 0; i < 100000; ++i) {
        // With x from 0.001 to about 1000 and y within 8 of zero, x^y stays between about 1e-24
        // and 1e24, far from overflow. The signs of a and b vary, so atan2 is tried in all four
        // quadrants.
        double x = 1e-3 + 1e3 * rng.Next(), y = -8 + 16 * rng.Next();
        double a = -50 + 100 * rng.Next(), b = -50 + 100 * rng.Next();
        worst[0] = std::fmax(worst[0], UlpsD(vexa_pow(x, y), powl(x, y), 0));
        worst[1] = std::fmax(worst[1], UlpsD(vexa_atan2(a, b), atan2l(a, b), 0));
        worst[2] = std::fmax(worst[2], UlpsD(vexa_hypot(a, b), hypotl(a, b), 0));
    }
    EXPECT_LE(worst[0], 1.5) << "pow";
    EXPECT_LE(worst[1], 1.5) << "atan2";
    EXPECT_LE(worst[2], 1.5) << "hypot";
    EXPECT_EQ(vexa_pow(2.0, 10.0), 1024.0);
    EXPECT_EQ(vexa_pow(-2.0, 3.0), -8.0);
    // NaN compares unequal even to itself, so this needs isnan rather than EXPECT_EQ.
    EXPECT_TRUE(std::isnan(vexa_pow(-2.0, 0.5)));
    EXPECT_EQ(vexa_pow(0.0, -1.0), INFINITY);
}

struct CaseF {
    const char* name;
    float (*got)(float);
    double (*ref)(double);
    double lo, hi;
    double absTol;
    double maxUlps = 1.0;  // musl's (fdlibm's) own bound where it is wider
};

double RefCbrtD(double x) { return std::cbrt(x); }
double RefExp2D(double x) { return std::exp2(x); }

// The ranges stay within float's normal numbers: e^x overflows above about 88.7 and turns
// subnormal below about -87.3. Rows that leave out the last value get the default limit of 1 ulp.
const CaseF kFloat[] = {
    {"atanf", vexa_atanf, [](double x) { return static_cast<double>(atanl(x)); }, -100, 100, 0},
    {"cbrtf", vexa_cbrtf, RefCbrtD, -1e6, 1e6, 0},
    {"coshf", vexa_coshf, [](double x) { return static_cast<double>(coshl(x)); }, -80, 80, 0, 2.5},
    {"exp2f", vexa_exp2f, RefExp2D, -120, 120, 0},
    {"expf", vexa_expf, [](double x) { return static_cast<double>(expl(x)); }, -87, 88, 0},
    {"expf small", vexa_expf, [](double x) { return static_cast<double>(expl(x)); }, -1, 1, 0},
    {"log10f", vexa_log10f, [](double x) { return static_cast<double>(log10l(x)); }, 1e-10, 1e10, 0},
    {"log2f", vexa_log2f, [](double x) { return static_cast<double>(log2l(x)); }, 1e-30, 1e30, 0},
    {"logf", vexa_logf, [](double x) { return static_cast<double>(logl(x)); }, 1e-30, 1e30, 0},
    {"sinf", vexa_sinf, [](double x) { return static_cast<double>(sinl(x)); }, -100, 100, 1e-15},
    {"sinhf", vexa_sinhf, [](double x) { return static_cast<double>(sinhl(x)); }, -80, 80, 0, 2.5},
    {"tanhf", vexa_tanhf, [](double x) { return static_cast<double>(tanhl(x)); }, -10, 10, 0, 2.5},
};

TEST(CodecMath, FloatFunctionsWithinAnUlp) {
    for (const CaseF& c : kFloat) {
        Rng rng;
        double worst = 0, at = 0;
        for (int i = 0; i < 100000; ++i) {
            double t = rng.Next();
            // Rounded to float before either call, so that function and reference get the same
            // argument; otherwise the rounding of x would count as the function's error.
            float x = static_cast<float>(c.lo > 0 ? c.lo * std::pow(c.hi / c.lo, t) : c.lo + (c.hi - c.lo) * t);
            double u = UlpsF(c.got(x), c.ref(x), c.absTol);
            if (u > worst) worst = u, at = x;
        }
        EXPECT_LE(worst, c.maxUlps) << c.name << " at " << at;
        EXPECT_TRUE(std::isnan(c.got(NAN))) << c.name;
    }
    // A point in the second quadrant, where the result is about 2.678; dividing y by x alone would
    // lose the quadrant.
    EXPECT_LE(UlpsF(vexa_atan2f(1.0f, -2.0f), static_cast<double>(atan2l(1.0L, -2.0L)), 0), 1.0);
}

// powf as FFmpeg's AAC encoder uses it (x^y = e^(y ln x) over its bands'
// energies and the quantiser's exponents), hypotf; within an ulp of the
// long double result, and pow's special cases.
TEST(CodecMath, FloatTwoArgumentFunctions) {
    Rng rng;
    double worst[2] = {0, 0};
    for (int i = 0; i < 100000; ++i) {
        float x = static_cast<float>(1e-6 * std::pow(1e12, rng.Next()));
        float y = static_cast<float>(-4 + 8 * rng.Next());
        float a = static_cast<float>(-1e3 + 2e3 * rng.Next()), b = static_cast<float>(-1e3 + 2e3 * rng.Next());
        long double p = powl(x, y);
        // Both bounds lie inside float's normal range, about 1.2e-38 to 3.4e38, so neither
        // overflow nor the coarser relative precision of subnormals enters the ulp count.
        if (p < 1e38L && p > 1e-37L) worst[0] = std::fmax(worst[0], UlpsF(vexa_powf(x, y), static_cast<double>(p), 0));
        worst[1] = std::fmax(worst[1], UlpsF(vexa_hypotf(a, b), static_cast<double>(hypotl(a, b)), 0));
    }
    EXPECT_LE(worst[0], 1.0) << "powf";
    EXPECT_LE(worst[1], 1.0) << "hypotf";
    EXPECT_EQ(vexa_powf(2.0f, 10.0f), 1024.0f);
    EXPECT_EQ(vexa_powf(-2.0f, 3.0f), -8.0f);
    EXPECT_EQ(vexa_powf(5.0f, 0.0f), 1.0f);
    EXPECT_TRUE(std::isnan(vexa_powf(-2.0f, 0.5f)));
    EXPECT_EQ(vexa_powf(0.0f, -1.0f), INFINITY);
    // 10^39 and e^89 (about 4.5e38) both exceed the largest float, about 3.4e38. e^-104 is about
    // 6.8e-46, less than half the smallest subnormal float, so it rounds to zero.
    EXPECT_EQ(vexa_powf(10.0f, 39.0f), INFINITY);
    EXPECT_EQ(vexa_expf(89.0f), INFINITY);
    EXPECT_EQ(vexa_expf(-104.0f), 0.0f);
}

TEST(CodecMath, RoundingAndScaling) {
    struct R { double x, floor, ceil, round; };
    // Ties round away from zero. 0.49999999999999994 is the largest double below 0.5: adding 0.5
    // and taking the floor would give 1, because the sum itself rounds up. 4503599627370497 is
    // 2^52 + 1, where doubles have no fraction bits left and the same shortcut would give the next
    // integer.
    const R kRounds[] = {{2.5, 2, 3, 3},     {-2.5, -3, -2, -3}, {0.49999999999999994, 0, 1, 0},
                         {-0.3, -1, -0.0, -0.0}, {4503599627370497.0, 4503599627370497.0, 4503599627370497.0, 4503599627370497.0},
                         {1e300, 1e300, 1e300, 1e300}};
    for (const R& r : kRounds) {
        EXPECT_EQ(vexa_floor(r.x), r.floor) << r.x;
        EXPECT_EQ(vexa_ceil(r.x), r.ceil) << r.x;
        EXPECT_EQ(vexa_round(r.x), r.round) << r.x;
        // The expected value is taken from the narrowed argument, not from the table:
        // 0.49999999999999994, for one, becomes 0.5 as a float.
        EXPECT_EQ(vexa_floorf(static_cast<float>(r.x)), std::floor(static_cast<float>(r.x))) << r.x;
    }
    struct L { float x; long want; };
    // 0.49999997f is the float counterpart of that case, the largest float below 0.5. 1e9 is exact
    // as a float and fits a 32-bit long.
    const L kLrounds[] = {{0.5f, 1}, {-0.5f, -1}, {1.5f, 2}, {2.5f, 3}, {-2.5f, -3}, {0.49999997f, 0}, {1e9f, 1000000000}};
    for (const L& l : kLrounds) EXPECT_EQ(vexa_lroundf(l.x), l.want) << l.x;
    int e = 0;
    EXPECT_EQ(vexa_frexp(48.0, &e), 0.75);
    EXPECT_EQ(e, 6);
    // 1e-310 is subnormal, so its exponent field is zero and the true exponent must come from the
    // position of its leading bit: about 0.575 x 2^-1029.
    double m = vexa_frexp(1e-310, &e);
    EXPECT_EQ(e, -1029);
    EXPECT_EQ(m, 1e-310 / std::ldexp(1.0, -1029));
    EXPECT_EQ(vexa_ldexp(0.75, 6), 48.0);
    // 2^-1074 is the smallest positive double, while 2^1024 is just past the largest and must
    // become infinity. The float checks below do the same with 2^-149 and 2^128.
    EXPECT_EQ(vexa_scalbn(1.0, -1074), std::ldexp(1.0, -1074));
    EXPECT_EQ(vexa_ldexp(1.0, 1024), INFINITY);
    EXPECT_EQ(vexa_frexpf(48.0f, &e), 0.75f);
    EXPECT_EQ(e, 6);
    EXPECT_EQ(vexa_frexpf(1e-40f, &e), 1e-40f / std::ldexp(1.0f, -132));
    EXPECT_EQ(e, -132);
    EXPECT_EQ(vexa_ldexpf(0.75f, 6), 48.0f);
    EXPECT_EQ(vexa_ldexpf(1.0f, -149), std::ldexp(1.0f, -149));
    EXPECT_EQ(vexa_ldexpf(1.0f, 128), INFINITY);
}

TEST(CodecMath, SinCosPairs) {
    Rng rng;
    double worst = 0;
    float worstF = 0;
    for (int i = 0; i < 50000; ++i) {
        double x = -10 + 20 * rng.Next();
        double s, c;
        vexa_sincos(x, &s, &c);
        // The allowance covers the zeros of both results within this range: multiples of pi for
        // the sine, odd multiples of pi/2 for the cosine.
        worst = std::fmax(worst, std::fmax(UlpsD(s, sinl(x), 1e-18L), UlpsD(c, cosl(x), 1e-18L)));
        float fs, fc;
        vexa_sincosf(static_cast<float>(x), &fs, &fc);
        // The references use the narrowed argument, the same value vexa_sincosf received.
        float xf = static_cast<float>(x);
        worstF = std::fmax(worstF, static_cast<float>(std::fmax(UlpsF(fs, static_cast<double>(sinl(xf)), 1e-15),
                                                                UlpsF(fc, static_cast<double>(cosl(xf)), 1e-15))));
    }
    EXPECT_LE(worst, 1.5);
    EXPECT_LE(worstF, 1.0f);
}

}  // namespace

// The points scripts/mutate finds, one or two of each kind (points_test.py lists them).
#define YES true
#define NO false
#define kCFCoreFoundationVersionNumber_iOS_7_0 847.2

double version;
const char *kGreeting = "hello";
void note(int, int);
void tell(const char *);
bool check();

int classify(int count, bool open) {
  if (count > 3 && open)
    return 1;
  return version >= kCFCoreFoundationVersionNumber_iOS_7_0 ? 2 : 0;
}

void act(int a, int b) {
  if (!a)
    return;
  if (check())
    return;
  note(a, b);
  tell(a == b ? "same" : "");
  bool flag = YES;
  (void)flag;
}

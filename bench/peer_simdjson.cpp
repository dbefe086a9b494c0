// A simdjson DOM parse of one file, as a whole process: the untyped floor for bench/compare.
#include <simdjson.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  simdjson::dom::parser parser;
  simdjson::padded_string json;
  if (simdjson::padded_string::load(argv[1]).get(json)) return 1;
  simdjson::dom::element doc;
  if (parser.parse(json).get(doc)) return 1;
  return 0;
}

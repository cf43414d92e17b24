/*
 * Makes names such as "gentle-otter" by joining one random adjective and one random animal with a
 * hyphen. Generate supplies the random source and calls pick once for each list; pick turns random
 * bytes into an index without favouring any word. A failed draw ends the call with an error, so no
 * partial name comes out. Nothing is remembered between calls: with 422 adjectives and 424 animals
 * there are 178928 pairs, and the same one can come up again, so a caller that needs distinct
 * names has to compare them itself.
 */
#include "shared/flockname/flockname.h"

#include <cstdint>
#include <cstring>

#include "base/crypto/random.h"

namespace pelmor::flockname {

namespace internal {

// The size in the type has to follow the list. More words than 422 do not compile, but fewer do:
// the remaining places become empty views, and a name could then begin with a hyphen. The words
// are in alphabetical order, which makes a duplicate easy to spot; a word listed twice would be
// drawn twice as often. They are lower-case ASCII without hyphens and at most eight letters long,
// so the hyphen in a name separates its two parts unambiguously.
const std::array<std::string_view, 422> kAdjectives = {
    "able",     "above",    "absolute", "accepted", "accurate", "active",   "actual",   "adept",
    "admired",  "adorable", "advanced", "agile",    "airy",     "alert",    "alive",    "amazing",
    "ambient",  "ample",    "amused",   "amusing",  "ancient",  "apt",      "ardent",   "artful",
    "artistic", "astute",   "aurora",   "awake",    "aware",    "awesome",  "azure",    "balanced",
    "basic",    "beloved",  "blazing",  "blessed",  "bold",     "bouncy",   "brainy",   "brave",
    "breezy",   "bright",   "brisk",    "broad",    "bubbling", "bubbly",   "buoyant",  "busy",
    "calm",     "candid",   "capable",  "careful",  "caring",   "casual",   "charming", "chatty",
    "cheerful", "cheery",   "chipper",  "classic",  "classy",   "clean",    "clear",    "clement",
    "clever",   "close",    "cloudy",   "coherent", "compact",  "complete", "concise",  "content",
    "cool",     "cordial",  "cosmic",   "cosy",     "courtly",  "cozy",     "crafty",   "creamy",
    "creative", "crisp",    "crowned",  "crystal",  "cuddly",   "curious",  "curly",    "cute",
    "dainty",   "dandy",    "dapper",   "daring",   "dashing",  "dazzling", "dear",     "decisive",
    "deep",     "deft",     "delicate", "devoted",  "diligent", "discreet", "dreamy",   "dutiful",
    "dynamic",  "eager",    "earnest",  "earthy",   "easy",     "eclectic", "elated",   "elder",
    "elegant",  "eminent",  "enduring", "engaging", "epic",     "ethical",  "excited",  "exotic",
    "expert",   "fabulous", "fair",     "faithful", "famous",   "fancy",    "fast",     "fearless",
    "feisty",   "fervent",  "festive",  "fiery",    "fine",     "firm",     "fit",      "flaxen",
    "fleet",    "flowing",  "fluent",   "fluffy",   "fluid",    "flying",   "focused",  "fond",
    "frank",    "free",     "fresh",    "friendly", "frisky",   "frosty",   "frugal",   "fun",
    "funny",    "fuzzy",    "gallant",  "genial",   "gentle",   "genuine",  "gifted",   "glad",
    "gleaming", "glorious", "glossy",   "glowing",  "golden",   "good",     "gorgeous", "graceful",
    "gracious", "grand",    "grateful", "great",    "green",    "gritty",   "groovy",   "grounded",
    "guiding",  "handsome", "handy",    "happy",    "hardy",    "harmless", "harmonic", "healthy",
    "hearty",   "helpful",  "heroic",   "high",     "honest",   "honeyed",  "hopeful",  "humble",
    "iconic",   "icy",      "ideal",    "idyllic",  "immense",  "inspired", "jaunty",   "jazzy",
    "jolly",    "jovial",   "joyful",   "joyous",   "jubilant", "keen",     "kind",     "kinetic",
    "lanky",    "lavish",   "leading",  "leafy",    "lean",     "light",    "limber",   "lively",
    "local",    "lofty",    "loving",   "loyal",    "lucent",   "lucid",    "lucky",    "luminous",
    "lush",     "lyrical",  "magic",    "majestic", "mellow",   "merciful", "merry",    "mighty",
    "mild",     "misty",    "mobile",   "modern",   "modest",   "moral",    "mossy",    "musical",
    "mutual",   "mystic",   "mythic",   "natural",  "neat",     "nice",     "nifty",    "nimble",
    "noble",    "notable",  "novel",    "open",     "optimal",  "organic",  "ornate",   "pastel",
    "patient",  "peaceful", "peachy",   "pearly",   "peppy",    "perfect",  "perky",    "placid",
    "plain",    "playful",  "pleasant", "plucky",   "plush",    "poetic",   "polished", "polite",
    "popular",  "precious", "precise",  "pretty",   "primal",   "prime",    "proper",   "proud",
    "prudent",  "pure",     "quaint",   "quick",    "quiet",    "quirky",   "radiant",  "rapid",
    "rare",     "ready",    "real",     "regal",    "relaxed",  "reliable", "rich",     "right",
    "ritzy",    "robust",   "rocky",    "rosy",     "round",    "royal",    "rugged",   "rustic",
    "safe",     "salty",    "sandy",    "savvy",    "scenic",   "secure",   "serene",   "serious",
    "sharp",    "shimmery", "shining",  "shiny",    "silent",   "silken",   "silky",    "silver",
    "simple",   "sincere",  "skilled",  "sleek",    "sleepy",   "slender",  "smart",    "smiling",
    "smooth",   "snappy",   "snowy",    "snug",     "soaring",  "social",   "solid",    "sound",
    "sparkly",  "special",  "speedy",   "spicy",    "splendid", "spotless", "spruce",   "spry",
    "stable",   "starry",   "steady",   "steely",   "stellar",  "sterling", "stormy",   "strong",
    "sturdy",   "stylish",  "sublime",  "subtle",   "sugary",   "summery",  "sunlit",   "sunny",
    "super",    "superb",   "supple",   "supreme",  "sure",     "swanky",   "sweet",    "swift",
    "tactful",  "talented", "tame",     "tangy",    "tawny",    "tender",   "terrific", "thankful",
    "thrifty",  "thriving", "tidy",     "timely",   "tiny",     "tireless", "toasty",   "tough",
    "tranquil", "trim",     "trusty",   "truthful", "tuneful",  "twinkly",  "unique",   "united",
    "upbeat",   "upright",  "useful",   "valiant",  "vast",     "verdant",  "vernal",   "vibrant",
    "vigilant", "vintage",  "visible",  "vital",    "vivid",    "vocal",    "warm",     "warmest",
    "watchful", "wavy",     "wealthy",  "welcome",  "wild",     "windy",    "winged",   "wintry",
    "wise",     "witty",    "wondrous", "workable", "working",  "worthy",
};

// The same rules hold here as for the adjectives, with 424 as the size to keep in step. The order
// is by length first and alphabetical within a length, so a new word goes into the group of its
// length. With eight letters at most on each side, a name has at most 17 characters; the shortest,
// such as "fun-ox", has six. The word "swift" is in both lists, so "swift-swift" is a possible
// name.
const std::array<std::string_view, 424> kAnimals = {
    "ox",       "ant",      "ape",      "asp",      "bat",      "bee",      "boa",      "bug",
    "cat",      "cod",      "cow",      "doe",      "dog",      "eel",      "elk",      "emu",
    "ewe",      "fly",      "fox",      "gnu",      "hen",      "hog",      "jay",      "kid",
    "kit",      "koi",      "owl",      "pig",      "pug",      "ram",      "rat",      "ray",
    "sow",      "tit",      "yak",      "bass",     "bear",     "boar",     "buck",     "bull",
    "calf",     "carp",     "cavy",     "clam",     "colt",     "coot",     "crab",     "crow",
    "deer",     "dodo",     "dory",     "dove",     "duck",     "fawn",     "fish",     "flea",
    "foal",     "frog",     "gnat",     "goat",     "goby",     "gull",     "hake",     "hare",
    "hawk",     "ibex",     "ibis",     "kite",     "kiwi",     "kudu",     "lamb",     "lark",
    "lion",     "loon",     "lynx",     "mako",     "mink",     "mole",     "moth",     "mule",
    "myna",     "newt",     "orca",     "oryx",     "pika",     "pike",     "pony",     "puma",
    "rhea",     "rook",     "seal",     "slug",     "sole",     "stag",     "swan",     "teal",
    "tern",     "toad",     "tuna",     "vole",     "wasp",     "wolf",     "worm",     "wren",
    "yeti",     "zebu",     "adder",    "bison",    "bongo",    "booby",    "bream",    "bunny",
    "camel",    "chick",    "chimp",    "civet",    "coati",    "cobra",    "crane",    "dhole",
    "dingo",    "drake",    "eagle",    "egret",    "eider",    "eland",    "finch",    "fossa",
    "gecko",    "genet",    "goose",    "grebe",    "guppy",    "heron",    "hippo",    "horse",
    "hound",    "husky",    "hydra",    "hyena",    "hyrax",    "koala",    "krill",    "lemur",
    "llama",    "loach",    "loris",    "macaw",    "mamba",    "manta",    "midge",    "moose",
    "moray",    "mouse",    "mynah",    "okapi",    "otter",    "ouzel",    "panda",    "perch",
    "pipit",    "prawn",    "puppy",    "quail",    "raven",    "rhino",    "roach",    "robin",
    "sable",    "shark",    "sheep",    "shrew",    "skate",    "skink",    "skunk",    "sloth",
    "smelt",    "snail",    "snake",    "snipe",    "squid",    "stoat",    "stork",    "swift",
    "tapir",    "tench",    "tetra",    "tiger",    "trout",    "viper",    "whale",    "zebra",
    "alpaca",   "avocet",   "baboon",   "badger",   "bantam",   "beagle",   "beaver",   "beetle",
    "beluga",   "bobcat",   "bonito",   "bonobo",   "cicada",   "condor",   "cougar",   "coyote",
    "cuckoo",   "curlew",   "donkey",   "dragon",   "dugong",   "ermine",   "falcon",   "ferret",
    "gander",   "gannet",   "gerbil",   "gibbon",   "gopher",   "grouse",   "hoopoe",   "hornet",
    "iguana",   "impala",   "jackal",   "jaguar",   "jerboa",   "kakapo",   "kitten",   "kraken",
    "limpet",   "linnet",   "lizard",   "locust",   "magpie",   "mantis",   "marmot",   "marten",
    "mayfly",   "merlin",   "minnow",   "monkey",   "mullet",   "numbat",   "ocelot",   "oriole",
    "osprey",   "oyster",   "parrot",   "petrel",   "pigeon",   "piglet",   "plaice",   "plover",
    "poodle",   "possum",   "puffin",   "python",   "quokka",   "rabbit",   "salmon",   "serval",
    "shrike",   "shrimp",   "siskin",   "sphinx",   "spider",   "tarpon",   "thrush",   "tomtit",
    "toucan",   "trogon",   "turbot",   "turkey",   "turtle",   "vervet",   "vicuna",   "walrus",
    "wapiti",   "weasel",   "weevil",   "wombat",   "wrasse",   "anchovy",  "axolotl",  "bittern",
    "buffalo",  "bulldog",  "bustard",  "buzzard",  "caribou",  "catfish",  "chamois",  "cheetah",
    "chicken",  "cricket",  "dolphin",  "firefly",  "gazelle",  "giraffe",  "gorilla",  "gosling",
    "griffin",  "grizzly",  "gryphon",  "haddock",  "halibut",  "hamster",  "herring",  "jackdaw",
    "kestrel",  "lapwing",  "lemming",  "leopard",  "lobster",  "macaque",  "mallard",  "mammoth",
    "manatee",  "meerkat",  "moorhen",  "muskrat",  "mustang",  "narwhal",  "octopus",  "opossum",
    "ostrich",  "panther",  "peacock",  "pegasus",  "pelican",  "penguin",  "phoenix",  "pintail",
    "polecat",  "pollock",  "quetzal",  "raccoon",  "redwing",  "rooster",  "sardine",  "sawfish",
    "scallop",  "seagull",  "serpent",  "skylark",  "snapper",  "spaniel",  "sparrow",  "sunfish",
    "swallow",  "tadpole",  "tarsier",  "termite",  "terrier",  "tilapia",  "tuatara",  "unicorn",
    "vulture",  "wagtail",  "wallaby",  "warbler",  "warthog",  "whippet",  "wildcat",  "aardvark",
    "anaconda", "anteater", "antelope", "blowfish", "bluebird", "bullfrog", "capybara", "cardinal",
    "chipmunk", "cockatoo", "crayfish", "dinosaur", "dormouse", "elephant", "flamingo", "flounder",
    "glowworm", "goldfish", "grayling", "hedgehog", "honeybee", "hornbill", "kangaroo", "kingfish",
    "kinkajou", "ladybird", "mackerel", "mandrill", "marmoset", "mongoose", "mosquito", "nightjar",
    "nuthatch", "pangolin", "parakeet", "pheasant", "platypus", "porpoise", "reindeer", "sailfish",
    "scorpion", "seahorse", "sheepdog", "silkworm", "squirrel", "stallion", "starfish", "starling",
    "stingray", "sturgeon", "terrapin", "thrasher", "titmouse", "tortoise", "treefrog", "werewolf",
};

// Picks one word, each with the same chance as long as the source's bytes are uniform. It reads
// four bytes at a time as a number, discards numbers that would favour the front of the list, and
// takes the remainder as the index. The list must not be empty, since the remainder by zero is
// undefined. The source must return at least the four bytes asked for, as its length is not looked
// at.
base::Result<std::string> pick(std::span<const std::string_view> words,
                               const RandomSource& random) {
  // 64 bits are needed because 2^32 itself does not fit in 32. For 422 words the remainder of 2^32
  // is 262, so limit is 4294967034; for 424 words it is 360 and limit is 4294966936. A list whose
  // size divides 2^32 leaves no remainder: limit is then 2^32, and every draw is below it.
  const uint64_t n = words.size();
  // Rejection sampling: draws in the uneven last stretch of the 32-bit range are redrawn.
  const uint64_t limit = (uint64_t{1} << 32) - ((uint64_t{1} << 32) % n);
  // The loop has no fixed bound, but a second round is rare: with 422 words about one draw in 16
  // million is discarded. A source that kept returning four 0xff bytes would never let it end.
  while (true) {
    base::Result<std::string> bytes = random(4);
    // A failing source is not tried again. The list's size in the message tells which of the two
    // draws failed, as the lists differ in length.
    if (!bytes) {
      return base::Fail(base::Wrapf(bytes.error(), "flockname: draw from a {}-word list", n));
    }
    uint32_t draw = 0;
    // Copying avoids reading the string's bytes through a pointer of another type, with its
    // alignment and aliasing rules. The bytes are taken in the machine's own order, which makes no
    // difference to uniform input but does decide which word a fixed input gives.
    std::memcpy(&draw, bytes->data(), sizeof draw);
    // With the adjectives, a draw of 430 gives index 8, "admired", and the highest one accepted,
    // 4294967033, gives index 421, "worthy". The 262 values from limit upwards would start again
    // at index 0 and give the first 262 words one extra chance each, so they are drawn again. The
    // word is copied into a string the caller owns.
    if (draw < limit) return std::string(words[draw % n]);
  }
}

}  // namespace internal

// The two words are drawn independently, so every adjective can meet every animal and each pair is
// equally likely.
base::Result<std::string> Generate() {
  internal::RandomSource random = [](size_t count) { return crypto::RandomBytes(count); };
  base::Result<std::string> adjective = internal::pick(internal::kAdjectives, random);
  // The error already says which draw failed, so it is passed on as it is, and no animal is drawn.
  if (!adjective) return adjective;
  base::Result<std::string> animal = internal::pick(internal::kAnimals, random);
  if (!animal) return animal;
  return *adjective + "-" + *animal;
}

}  // namespace pelmor::flockname

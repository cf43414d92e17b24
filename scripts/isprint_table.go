// Prints the ranges of runes at or above U+0080 that Go's unicode.IsPrint accepts, as the C++
// table in base/quote.cc. Run with the Go release whose behaviour Quote follows:
//
//	go run scripts/isprint_table.go
package main

import (
	"fmt"
	"runtime"
	"unicode"
)

func main() {
	fmt.Printf("// unicode.IsPrint of %s (Unicode %s), runes from U+0080.\n", runtime.Version(), unicode.Version)
	var ranges [][2]rune
	in := false
	var lo rune
	for r := rune(0x80); r <= unicode.MaxRune+1; r++ {
		p := r <= unicode.MaxRune && unicode.IsPrint(r)
		if p && !in {
			lo, in = r, true
		} else if !p && in {
			ranges = append(ranges, [2]rune{lo, r - 1})
			in = false
		}
	}
	fmt.Printf("constexpr RuneRange kPrintRanges[] = {\n")
	for i, x := range ranges {
		if i%4 == 0 {
			fmt.Printf("   ")
		}
		fmt.Printf(" {0x%05x, 0x%05x},", x[0], x[1])
		if i%4 == 3 || i == len(ranges)-1 {
			fmt.Printf("\n")
		}
	}
	fmt.Printf("};\n")
}

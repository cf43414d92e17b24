// The reference for pelmor_routes_bench: Go 1.19's json.Decoder with DisallowUnknownFields over
// the same 500-app table: pelmor_routes_bench --table | go run routes_parse.go
package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"io"
	"os"
	"testing"
)

type Route struct {
	Listen string `json:"listen"`
	To     string `json:"to"`
}

type Announcement struct {
	Name string `json:"name"`
	Type string `json:"type"`
	Port int    `json:"port"`
}

type App struct {
	Name       string         `json:"name"`
	Hosts      []string       `json:"hosts,omitempty"`
	Address    string         `json:"address,omitempty"`
	Health     string         `json:"health,omitempty"`
	Routes     []Route        `json:"routes,omitempty"`
	Ports      []int          `json:"ports,omitempty"`
	Announce   []Announcement `json:"announce,omitempty"`
	Gate       string         `json:"gate,omitempty"`
	GateHeader string         `json:"gateHeader,omitempty"`
}

type Table struct {
	Apps []App `json:"apps"`
}

func main() {
	text, err := io.ReadAll(os.Stdin)
	if err != nil {
		panic(err)
	}
	r := testing.Benchmark(func(b *testing.B) {
		for i := 0; i < b.N; i++ {
			var t Table
			d := json.NewDecoder(bytes.NewReader(text))
			d.DisallowUnknownFields()
			if err := d.Decode(&t); err != nil {
				b.Fatal(err)
			}
		}
	})
	fmt.Printf("go json.Decoder, %d bytes: %d ns/op\n", len(text), r.NsPerOp())
}

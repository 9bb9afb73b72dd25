;; insert named by ref.func: the ref.func must be redirected to the
;; replacement like a call, so the host finds the replacement in the table.
;; record export "publish" 1 0
(module
  (import "externref" "insert" (func $insert (param i32) (result i32)))
  (table $fns (export "fns") 1 funcref)
  (elem declare func $insert)
  (func (export "publish") (param $r i32)
    (table.set $fns (i32.const 0) (ref.func $insert))))

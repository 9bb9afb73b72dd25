;; Two exports of one function with records that differ, as binaryen's
;; duplicate function elimination leaves two exported functions of the same
;; body: `echo` passes a reference through, `ident` an integer.
;; record export "echo" 2 0,1
;; record export "ident" 2 -
(module
  (func $echo (export "echo") (export "ident") (param i32) (result i32)
    (local.get 0)))

console.log("B");
